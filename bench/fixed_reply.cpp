// fixed-reply.cgi: a CGI program that does nothing but answer with a reply
// of the same bytes as delete.cgi's, in one write. Served side by side with
// delete.cgi, it is the web server's own floor: the cost of starting a CGI
// process and passing its reply on.

#include <unistd.h>

int main()
{
    static const char reply[] = "Content-Type: application/json\r\n"
                                "Content-Length: 13\r\n"
                                "\r\n"
                                R"({"Status": 0})";
    return write(STDOUT_FILENO, reply, sizeof reply - 1) == static_cast<ssize_t>(sizeof reply - 1) ? 0 : 1;
}
