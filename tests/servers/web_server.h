// Starts a real web server in the foreground on a free loopback port, with
// delete.cgi in its cgi-bin, and stops it again.
//
// Each server gets a folder of its own, ROOT, laid out as
//   ROOT/www/cgi-bin/delete.cgi   a copy of the program, the document root is ROOT/www
//   ROOT/data/                    the data folder the program was built with
//   ROOT/log/                     the server's configuration, error log and output
// The configuration is the server's template (the folder TEMPLATES) with
// its @NAME@ fields filled in. With INSTALLED set, the server runs the
// package's files installed there (a DESTDIR): lighttpd includes Debian's
// cgi module and the package's 50-delete-cgi.conf, Apache the package's
// delete-cgi.conf, and busybox takes the package's example configuration.
// With no user (a server for a browser, which cannot give a password),
// lighttpd's password requirement is taken out of 50-delete-cgi.conf, and
// Debian's cgi module is included only when debian_cgi_conf names it.
// Their absolute paths that a test cannot use are pointed into ROOT:
// /usr/lib/cgi-bin (Debian's) and /usr/lib/delete-cgi (the package's) to
// ROOT/www/cgi-bin, /etc/delete-cgi/htpasswd to
// ROOT/log/htpasswd, which holds the user and the crypt(3) hash of the
// password, lighttpd's Lua file to a copy in ROOT/log (and, with
// without_magnet, mod_magnet's file to one that is not there) (busybox's configuration holds them itself, in place of the
// example's rule; ROOT/log/busybox-httpd.conf.shipped is the example as
// shipped).
//
// Started as root, the server runs the program as www-data, as a device
// does, so the data and log folders are given to that user; ROOT then lies
// in a folder of this process's own (private_server_folder). The server
// process gets SIGTERM when this process dies, so that not even a crash of
// the test leaves it running.
#pragma once

#include <string>
#include <sys/types.h>

struct web_server_setup {
    std::string name;        // "lighttpd", "busybox" or "apache"
    std::string executable;  // the server's own program
    std::string cgi_program; // the delete.cgi to serve
    std::string root;        // ROOT above; its data/ is the program's data folder
    std::string templates;   // the folder of the configuration templates
    std::string user;          // who may call the program; empty: no password file
    std::string password_hash; // crypt(3) hash of that user's password
    std::string installed = {};       // the DESTDIR of the package's installed files; empty: none
    std::string debian_cgi_conf = {}; // Debian's lighttpd conf-available/10-cgi.conf
    bool apache_event = false; // Apache: the event MPM with mod_cgid, Debian's default, not prefork with mod_cgi
    bool without_magnet = false; // lighttpd: as where mod_magnet (lighttpd-modules-lua) is not installed
};

struct web_server {
    pid_t pid = -1;
    int port = 0;
    std::string log_dir;
    bool runs_as_other_user = false; // true when started as root
    uid_t cgi_uid = 0;
    gid_t cgi_gid = 0;
};

// Lays out ROOT, starts the server and waits until it accepts connections.
// Returns "" or why it could not; on failure nothing is left running.
std::string start_web_server(const web_server_setup &setup, web_server &server);

// Stops the server and waits for it; harmless when it is not running.
void stop_web_server(web_server &server);

// Removes ROOT and all in it; harmless when it is not there.
void remove_web_server_root(const web_server_setup &setup);

// What the server wrote to its logs, for a failure message.
std::string read_server_logs(const web_server &server);

// Gives PATH (not what it links to) to the user the server runs its
// programs as; false when that fails.
bool give_to_cgi_user(const web_server &server, const std::string &path);

// As root, moves this process into a mount namespace of its own with a
// fresh, empty tmpfs on FOLDER (the parent of the server roots, under /tmp),
// which the servers it starts share and no other process sees: nobody else
// can have made, or can change, anything in the server roots there, which
// root lays out and partly gives away. FOLDER itself must be a real folder
// of root's that only root may change (make_own_folder), so that nobody can
// swap it for another while the suite runs; the rest of /tmp, where the
// build tree may lie, stays as it is. Not as root nothing is given away, and
// make_own_folder's check suffices. Returns "" or why it could not.
std::string private_server_folder(const std::string &folder);

// The folder that holds the server root ROOT and its neighbours.
std::string server_folder_of(const std::string &root);
