// `quindral view FILE`: hands a trace or an export to Perfetto UI in the
// browser. A small page served from 127.0.0.1 opens the UI with
// window.open, waits until the UI answers PING with PONG, and posts the
// file's bytes to it (the UI's documented way for a local tool; pages on
// localhost may open it without a prompt). The page and the bytes are only
// served under a random path and to the Host it was given, so other local
// users cannot fetch the trace by guessing the port, nor a web page by
// rebinding a name to 127.0.0.1.
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "cli/Commands.h"
#include "cli/Platform.h"
#include "reader/TextEscape.h"

namespace {

struct ViewOptions {
    std::string file;
    std::string ui = "https://ui.perfetto.dev";
    bool noBrowser = false;
};

// Traces larger than this are posted as FXT, which the UI loads faster and
// in less memory than JSON (bytes).
constexpr long kFxtAbove = 256L << 20;
// A request's head, at most (bytes), and how long its bytes may take (ms):
// requests are served one at a time, and a browser's idle preconnection
// holds the next one up this long.
constexpr std::size_t kMaxRequest = 16 * 1024;
constexpr int kRequestWaitMs = 2000;

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "https://ui.perfetto.dev/v1/#x" -> "https://ui.perfetto.dev"; empty if
// it is not an http(s) URL.
std::string originOf(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return std::string();
    const std::string name = url.substr(0, scheme);
    if (name != "http" && name != "https") return std::string();
    const std::size_t end = url.find_first_of("/?#", scheme + 3);
    const std::string origin = url.substr(0, end);
    return origin.size() > scheme + 3 ? origin : std::string();
}

// A JSON string that is also safe inside a <script> element.
std::string scriptString(const std::string& text) {
    std::string json = quindral::reader::jsonString(text);
    std::string out;
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] == '<') out += "\\u003c";
        else out += json[i];
    }
    return out;
}

std::string page(const std::string& ui, const std::string& origin, const std::string& name) {
    return fmt::format(R"(<!doctype html>
<meta charset="utf-8">
<title>quindral view</title>
<p id="status">Opening the trace in Perfetto UI...</p>
<button id="again" hidden>Open Perfetto UI</button>
<script>
const ui = {}, origin = {}, name = {};
const say = (text) => {{ document.getElementById('status').textContent = text; }};
let buffer = null, win = null, timer = null;
function openUi() {{
  win = window.open(ui);
  if (!win) {{
    say('The browser kept the page from opening a window: press the button.');
    const again = document.getElementById('again');
    again.hidden = false;
    again.onclick = () => {{ again.hidden = true; openUi(); }};
    return;
  }}
  // The UI answers PONG once it listens for traces.
  timer = setInterval(() => win.postMessage('PING', origin), 50);
}}
window.addEventListener('message', (e) => {{
  if (e.source !== win || e.data !== 'PONG' || timer === null) return;
  clearInterval(timer);
  timer = null;
  win.postMessage({{ perfetto: {{ buffer, title: name, fileName: name }} }}, origin);
  say('Handed ' + name + ' to Perfetto UI; this page may be closed.');
  fetch('done');
}});
fetch('trace').then((r) => r.arrayBuffer()).then((b) => {{ buffer = b; openUi(); }},
                                                   (e) => say('Could not load the trace: ' + e));
</script>
)",
                       scriptString(ui), scriptString(origin), scriptString(name));
}

std::string response(const char* status, const char* type, std::size_t length) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
                       "Connection: close\r\n\r\n",
                       status, type, length);
}

// The request's method, path and Host, from its head; false if the head is
// not complete in time or too long.
bool readRequest(LoopbackServer::Connection& connection, std::string& method, std::string& path,
                 std::string& host) {
    std::string head;
    std::array<char, 4096> buf;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > kMaxRequest) return false;
        const long n = connection.read(buf.data(), buf.size(), kRequestWaitMs);
        if (n <= 0) return false;
        head.append(buf.data(), std::size_t(n));
    }
    const std::size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const std::size_t space1 = line.find(' '), space2 = line.find(' ', space1 + 1);
    if (space1 == std::string::npos || space2 == std::string::npos) return false;
    method = line.substr(0, space1);
    path = line.substr(space1 + 1, space2 - space1 - 1);
    for (std::size_t at = lineEnd + 2; at < head.size();) {
        const std::size_t end = head.find("\r\n", at);
        const std::string field = head.substr(at, end - at);
        if (field.size() > 5 && CLI::detail::to_lower(field.substr(0, 5)) == "host:") {
            host = field.substr(5);
            host.erase(0, host.find_first_not_of(" \t"));
            host.erase(host.find_last_not_of(" \t") + 1);
        }
        at = end + 2;
    }
    return true;
}

// Sends all of `file` after the head; false if the browser went away.
bool sendFile(LoopbackServer::Connection& connection, std::FILE* file, long size) {
    const std::string head = response("200 OK", "application/octet-stream", std::size_t(size));
    if (!connection.writeAll(head.data(), head.size())) return false;
    std::rewind(file);
    std::array<char, 64 * 1024> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), file)) > 0)
        if (!connection.writeAll(buf.data(), n)) return false;
    return true;
}

// What is posted: an export as it is; a trace exported first.
struct Posted {
    std::FILE* file = nullptr;  // owned
    long size = 0;
    std::string name;  // as the UI shows it
    ~Posted() {
        if (file != nullptr) std::fclose(file);
    }
};

bool isExport(const std::string& path, std::FILE* file) {
    unsigned char head[8] = {};
    const std::size_t n = std::fread(head, 1, sizeof head, file);
    std::rewind(file);
    // JSON (Chrome Trace Event Format) or the FXT magic record.
    static const unsigned char kFxtMagic[8] = {0x10, 0x00, 0x04, 0x46, 0x78, 0x54, 0x16, 0x00};
    if (n == 8 && std::memcmp(head, kFxtMagic, 8) == 0) return true;
    for (std::size_t i = 0; i < n; ++i) {
        if (head[i] == ' ' || head[i] == '\n' || head[i] == '\r' || head[i] == '\t') continue;
        return head[i] == '{' || head[i] == '[';
    }
    return endsWith(path, ".json");
}

bool preparePosted(const std::string& path, Posted& posted, std::string& error) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        error = fmt::format("cannot read {}: {}", path, errorText(errno));
        return false;
    }
    std::fseek(in, 0, SEEK_END);
    const long size = std::ftell(in);
    std::rewind(in);
    posted.name = baseName(path);
    if (isExport(path, in)) {
        posted.file = in;
        posted.size = size;
        return true;
    }
    std::fclose(in);
    // Anything else must be a trace: refused here with a hint if it is not,
    // else exported into an unnamed temporary file first.
    error = check_input(path, std::string());
    if (!error.empty()) return false;
    const bool fxt = size > kFxtAbove;
    posted.file = std::tmpfile();
    if (posted.file == nullptr) {
        error = "cannot make a temporary file for the export: " + errorText(errno);
        return false;
    }
    error = export_to(path, posted.file, fxt);
    if (!error.empty()) {
        error = path + ": " + error;
        return false;
    }
    std::fflush(posted.file);
    std::fseek(posted.file, 0, SEEK_END);
    posted.size = std::ftell(posted.file);
    posted.name += fxt ? ".fxt" : ".json";
    return true;
}

int run_view(const ViewOptions& options) {
    const std::string origin = originOf(options.ui);
    if (origin.empty()) {
        report_error(fmt::format("--ui {}: not an http or https address", options.ui));
        return 2;
    }
    if (pathKind(options.file) == PathKind::directory) {
        report_error(fmt::format("cannot read {}: {}", options.file, errorText(EISDIR)));
        return 1;
    }
    Posted posted;
    std::string error;
    if (!preparePosted(options.file, posted, error)) {
        report_error(error);
        return 1;
    }
    LoopbackServer server;
    if (!server.listen(error)) {
        report_error(error);
        return 1;
    }
    const std::string token = randomHex(16);
    if (token.empty()) {
        report_error("no random source for the page's address");
        return 1;
    }
    const std::string host = fmt::format("127.0.0.1:{}", server.port());
    const std::string base = "/" + token + "/";
    const std::string url = "http://" + host + base;
    // Before the line that says Ctrl-C ends it: a Ctrl-C right after the line
    // ends it as documented, not by the signal's default action.
    StopRequests stopRequests;
    fmt::print("Open {} to view {} in Perfetto UI ({}); Ctrl-C ends.\n", url,
               quindral::reader::escapeControls(posted.name), options.ui);
    std::fflush(stdout);
    if (!options.noBrowser && openInBrowser(url)) report_note("opened the browser");

    const std::string html = page(options.ui, origin, posted.name);
    for (;;) {
        if (StopRequests::requested()) {
            report_error("interrupted before the trace was handed over");
            return 1;
        }
        std::unique_ptr<LoopbackServer::Connection> connection = server.accept(200);
        if (!connection) continue;
        std::string method, path, requestHost;
        if (!readRequest(*connection, method, path, requestHost)) continue;
        std::string reply;
        if (method != "GET" || requestHost != host) {
            reply = response("403 Forbidden", "text/plain", 0);
        } else if (path == base) {
            reply = response("200 OK", "text/html; charset=utf-8", html.size()) + html;
        } else if (path == base + "trace") {
            sendFile(*connection, posted.file, posted.size);
            continue;
        } else if (path == base + "done") {
            reply = response("204 No Content", "text/plain", 0);
            connection->writeAll(reply.data(), reply.size());
            report_note(fmt::format("handed {} ({} bytes) to Perfetto UI", quindral::reader::escapeControls(posted.name),
                                    posted.size));
            return 0;
        } else {
            reply = response("404 Not Found", "text/plain", 0);
        }
        connection->writeAll(reply.data(), reply.size());
    }
}

}  // namespace

void setup_view(CLI::App& app, int& status) {
    auto options = std::make_shared<ViewOptions>();
    CLI::App* cmd = app.add_subcommand(
        "view", "Open a trace or an export in Perfetto UI: serves a page on 127.0.0.1 that hands the file to the "
                "UI in the browser, and ends once it is handed over (or on Ctrl-C).");
    cmd->add_option("FILE", options->file, "Trace file, or a JSON or FXT export")->required()->type_name("");
    cmd->add_option("--ui", options->ui, "The UI's address (default: https://ui.perfetto.dev)")->type_name("URL");
    cmd->add_flag("--no-browser", options->noBrowser,
                  "Only print the page's address; do not start the desktop's browser");
    cmd->callback([options, &status] { status = run_view(*options); });
}
