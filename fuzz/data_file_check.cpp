// Runs delete.cgi on one data file and holds the outcome to what a delete
// promises (see data_file_check.h).

#include "data_file_check.h"

#include "cgi_process.h"
#include "delete_check.h"

#include <string>
#include <vector>

// Collects the reply, the file's new text and the folder's listing while the private folder is
// mounted, then judges them from memory.
std::string check_data_file(const std::string &text)
{
    if (std::string problem = mount_data_dir(mount_kind::private_folder); !problem.empty())
        return problem;
    write_file(data_file(), text);
    const cgi_result result = run_cgi(cgi_environment("GET", "group=g&key=k"));
    const std::string after = read_file(data_file()).value_or("(no data file)");
    const std::vector<std::string> left = list_dir(data_dir());
    // Unmounts before the first check, so that no early return below leaves a mount behind for the
    // next input.
    unmount_data_dir();

    if (result.exit_status != 0 || !result.err.empty())
        return "exit status " + std::to_string(result.exit_status) + ", standard error: " + result.err;
    if (left != std::vector<std::string>{"data.conf"})
        return "files other than the data file were left in its folder";
    // A reply of 1, 2 or 3 matches here too, but check_delete() expects only 0, 4 or 5 and reports
    // it as the wrong status.
    for (int status = 0; status <= 5; ++status) {
        if (result.out == reply_for(status))
            return check_delete(text, "g", "k", status, after);
    }
    return "no reply of a status: " + result.out;
}
