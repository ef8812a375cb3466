// http-load: a bounded load of GET requests from a fixed number of
// concurrent keep-alive connections to a web server on 127.0.0.1, in rounds.
//
// Each request to delete.cgi removes one key for good, so a long run would
// either grow the data file far past the size under test or end in
// "nothing to delete". Hence rounds: before each round the data file is put
// back from a master copy (not timed), then every connection sends its
// share of requests, each naming a key of its own, and the round's wall time
// is added up. The fixed-reply CGI is driven in exactly the same rounds.
//
// Usage: http-load PORT PATH CONNECTIONS ROUNDS PER_CONNECTION [MASTER DATA]
// Prints one line: requests=N seconds=S rate=R ok=N other=N
// "ok" counts replies that are exactly HTTP 200 with body {"Status": 0}.

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

struct load_plan {
    int port = 0;
    const char *path = nullptr;
    int connections = 0;
    int rounds = 0;
    int per_connection = 0;
    const char *master = nullptr; // null: nothing to put back between rounds
    const char *data = nullptr;
};

struct load_tally {
    std::atomic<long> ok{0};
    std::atomic<long> other{0};
};

static const char EXPECTED_BODY[] = R"({"Status": 0})";

static int connect_to(int port)
{
    const int socket_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_fd < 0)
        return -1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    (void)setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); // latency only
    // A server that stops answering must not hang the benchmark.
    const timeval limit = {10, 0};
    (void)setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(socket_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        (void)close(socket_fd);
        return -1;
    }
    return socket_fd;
}

static bool send_all(int socket_fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t sent = send(socket_fd, data, length, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// Reads one response with a Content-Length. Returns 1 for a 200 with the
// expected body, 0 for any other complete response, -1 when the connection
// failed or closed.
static int read_response(int socket_fd)
{
    char buffer[4096];
    size_t used = 0;
    const char *header_end = nullptr;
    while (header_end == nullptr) {
        if (used == sizeof buffer - 1)
            return -1;
        const ssize_t got = recv(socket_fd, buffer + used, sizeof buffer - 1 - used, 0);
        if (got <= 0)
            return -1;
        used += static_cast<size_t>(got);
        buffer[used] = '\0';
        header_end = strstr(buffer, "\r\n\r\n");
    }
    const char *length_field = strcasestr(buffer, "\r\nContent-Length:");
    if (length_field == nullptr || length_field > header_end)
        return -1;
    const size_t body_length = strtoul(length_field + strlen("\r\nContent-Length:"), nullptr, 10);
    const size_t body_start = static_cast<size_t>(header_end + 4 - buffer);
    if (body_start + body_length > sizeof buffer - 1)
        return -1;
    while (used < body_start + body_length) {
        const ssize_t got = recv(socket_fd, buffer + used, sizeof buffer - 1 - used, 0);
        if (got <= 0)
            return -1;
        used += static_cast<size_t>(got);
    }
    const bool ok = strncmp(buffer, "HTTP/1.1 200 ", 13) == 0 && body_length == strlen(EXPECTED_BODY) &&
                    memcmp(buffer + body_start, EXPECTED_BODY, body_length) == 0;
    return ok ? 1 : 0;
}

// Sends one request on *SOCKET_FD, connecting again once when the server
// closed a kept-alive connection, and counts its outcome.
static void run_request(const load_plan &plan, int *socket_fd, int key_index, load_tally *tally)
{
    char request[512];
    const int length = snprintf(request, sizeof request,
                                "GET %s?group=group-%d&key=key-%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                plan.path, key_index / 10, key_index % 10);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (*socket_fd < 0)
            *socket_fd = connect_to(plan.port);
        if (*socket_fd >= 0 && send_all(*socket_fd, request, static_cast<size_t>(length))) {
            const int outcome = read_response(*socket_fd);
            if (outcome >= 0) {
                (outcome == 1 ? tally->ok : tally->other).fetch_add(1);
                return;
            }
        }
        if (*socket_fd >= 0)
            (void)close(*socket_fd);
        *socket_fd = -1;
    }
    tally->other.fetch_add(1);
}

static bool copy_file(const char *from, const char *to)
{
    char temporary[4096];
    (void)snprintf(temporary, sizeof temporary, "%s.load-copy", to);
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    const int out = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    char chunk[65536];
    for (ssize_t got = 0; ok && (got = read(in, chunk, sizeof chunk)) != 0;)
        ok = got > 0 && write(out, chunk, static_cast<size_t>(got)) == got;
    if (in >= 0)
        (void)close(in);
    if (out >= 0)
        ok = close(out) == 0 && ok;
    return ok && rename(temporary, to) == 0;
}

static bool parse_plan(int argc, char **argv, load_plan *plan)
{
    if (argc != 6 && argc != 8)
        return false;
    plan->port = atoi(argv[1]);
    plan->path = argv[2];
    plan->connections = atoi(argv[3]);
    plan->rounds = atoi(argv[4]);
    plan->per_connection = atoi(argv[5]);
    if (argc == 8) {
        plan->master = argv[6];
        plan->data = argv[7];
    }
    return plan->port > 0 && plan->connections > 0 && plan->rounds > 0 && plan->per_connection > 0;
}

int main(int argc, char **argv)
{
    load_plan plan;
    if (!parse_plan(argc, argv, &plan)) {
        fprintf(stderr, "usage: http-load PORT PATH CONNECTIONS ROUNDS PER_CONNECTION [MASTER DATA]\n");
        return 2;
    }

    load_tally tally;
    // The main thread takes part too: it puts the data file back, starts the
    // round, and reads the clock when every connection is done.
    std::barrier round_gate(plan.connections + 1);
    std::vector<std::thread> clients;
    for (int client = 0; client < plan.connections; ++client) {
        clients.emplace_back([&plan, &tally, &round_gate, client] {
            int socket_fd = -1;
            for (int round = 0; round < plan.rounds; ++round) {
                round_gate.arrive_and_wait();
                for (int i = 0; i < plan.per_connection; ++i)
                    run_request(plan, &socket_fd, client * plan.per_connection + i, &tally);
                round_gate.arrive_and_wait();
            }
            if (socket_fd >= 0)
                (void)close(socket_fd);
        });
    }

    std::chrono::steady_clock::duration busy{};
    bool copied = true;
    for (int round = 0; round < plan.rounds; ++round) {
        if (plan.master != nullptr)
            copied = copy_file(plan.master, plan.data) && copied;
        round_gate.arrive_and_wait();
        const auto start = std::chrono::steady_clock::now();
        round_gate.arrive_and_wait();
        busy += std::chrono::steady_clock::now() - start;
    }
    for (std::thread &client : clients)
        client.join();

    const double seconds = std::chrono::duration<double>(busy).count();
    const long requests = static_cast<long>(plan.rounds) * plan.connections * plan.per_connection;
    printf("requests=%ld seconds=%.3f rate=%.1f ok=%ld other=%ld\n", requests, seconds, requests / seconds,
           tally.ok.load(), tally.other.load());
    return copied ? 0 : 1;
}
