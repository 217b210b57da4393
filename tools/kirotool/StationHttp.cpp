/*
 * Serves the station's operator page over HTTP from a thread of its own. The constructor sets
 * limits, headers and routes, binds the address, starts the thread and returns once the server
 * runs or has ended. The page's script fetches /state and /history, and a GET of either calls the
 * matching Source on a pool thread, so a Source must bear calls from several threads at once. Stop
 * ends the listening and joins the thread; what the Sources refer to must live until then. Without
 * KIROTOOL_HAVE_HTTP the constructor throws, while address parsing and the history document
 * remain.
 */
#include "StationHttp.h"

#include "Command.h"
#include "History.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#if KIROTOOL_HAVE_HTTP
#include <httplib.h>
#endif

namespace kirotool {

// Tries the three forms in turn: digits alone, then a leading bracket, then a split at the last
// colon. An empty text fits none of them and ends at "no port".
HttpAddress ParseHttpAddress(const std::string &text)
{
    // Builds the error and returns it; the caller throws it, so the compiler sees the control flow
    // at each refusal.
    auto bad = [&](const std::string &why) {
        return CommandError{"--http " + text + ": " + why +
                                "; give ADDR:PORT (127.0.0.1:8080, 0.0.0.0:8080 for every interface, [::1]:8080) "
                                "or a bare PORT for 127.0.0.1; port 0 takes a free one",
                            kExitUsage};
    };
    auto portOf = [&](const std::string &p) {
        // The limit of five digits comes before std::stoi, so the largest value it can meet is
        // 99999, which fits an int; the test against 65535 then does the rest.
        if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
            throw bad("\"" + p + "\" is not a port");
        const int n = std::stoi(p);
        if (n > 65535)
            throw bad("\"" + p + "\" is not a port");
        return n;
    };
    HttpAddress a;
    // Digits alone are settled here, so "123456" is refused as a port and never reaches the "no
    // port" error further down.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        a.host = "127.0.0.1";
        a.port = portOf(text);
        return a;
    }
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        // Refuses a missing bracket, an empty "[]", and anything but a colon right after the
        // bracket. For "[::1]:8080" the bracket closes at 4, the host is the 3 characters from 1,
        // and the port starts at 6.
        if (close == std::string::npos || close == 1 || close + 1 >= text.size() || text[close + 1] != ':')
            throw bad("an IPv6 address is written [ADDR]:PORT");
        a.host = text.substr(1, close - 1);
        a.port = portOf(text.substr(close + 2));
        return a;
    }
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        throw bad("no port");
    if (colon == 0)
        throw bad("no address");
    a.host = text.substr(0, colon);
    // A colon left in the host means an IPv6 address without brackets: "::1:80" splits into "::1"
    // and "80", but could as well be an address with no port, so it is refused.
    if (a.host.find(':') != std::string::npos)
        throw bad("an IPv6 address is written [ADDR]:PORT");
    a.port = portOf(text.substr(colon + 1));
    return a;
}

// Expects `rows` oldest first and walks them backwards. With 250 rows the list holds the last 200
// while "count" says 250, from which the page writes "the last 200 of 250".
nlohmann::json HistoryDocument(const std::vector<HistoryEntry> &rows, const std::string &day)
{
    // An empty serial or error becomes null, and so does a negative duration below; the script
    // shows null as an empty cell.
    auto text = [](const std::string &s) { return s.empty() ? nlohmann::json() : nlohmann::json(s); };
    nlohmann::json list = nlohmann::json::array();
    for (auto r = rows.rbegin(); r != rows.rend() && list.size() < kHistoryRows; ++r)
        list.push_back({{"id", r->id},
                        {"started", r->started},
                        {"station", r->station},
                        {"port", r->port},
                        {"camera", r->camera},
                        {"operation", r->operation},
                        {"serial", text(r->serial)},
                        {"result", r->result},
                        {"duration_ms", r->durationMs < 0 ? nlohmann::json() : nlohmann::json(r->durationMs)},
                        {"error", text(r->error)}});
    return {{"day", day}, {"count", rows.size()}, {"rows", list}};
}

#if KIROTOOL_HAVE_HTTP
namespace {

// The page, its script and its style, served from the binary. Everything the
// page shows from the station (ports, paths, serials, error texts) is set as
// text (textContent), never parsed as markup; the policy below also refuses
// any script or style but these.
const char kPage[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>kirotool station</title>
<link rel="stylesheet" href="/station.css">
<script src="/station.js" defer></script>
</head>
<body>
<header>
<h1>kirotool station</h1>
<div id="image"></div>
<div id="total"></div>
<div id="status">connecting to the station…</div>
</header>
<main>
<section id="tiles"></section>
<h2>Today's history <span id="day"></span></h2>
<div id="history-status"></div>
<table id="history">
<thead><tr><th>started</th><th>station</th><th>port</th><th>operation</th><th>serial</th><th>result</th><th>seconds</th><th>error</th></tr></thead>
<tbody></tbody>
</table>
</main>
</body>
</html>
)HTML";

// The classes busy, passed, failed and interrupted come from look() in the script, so both must
// change together. A tile in the "waiting" class has no rule of its own and keeps the grey border
// of .tile.
const char kStyle[] = R"CSS(body { font-family: sans-serif; margin: 1em; background: #f4f4f4; color: #222; }
h1 { margin: 0 0 0.2em 0; font-size: 1.4em; }
#total { font-size: 1.2em; font-weight: bold; margin: 0.3em 0; }
#status { color: #666; font-size: 0.9em; }
#status.lost { color: #b00; font-weight: bold; }
#tiles { display: flex; flex-wrap: wrap; align-items: flex-start; gap: 0.6em; margin: 1em 0; }
.tile { width: 15em; padding: 0.6em; border-radius: 6px; background: #fff; border: 3px solid #bbb; overflow-wrap: anywhere; }
.tile .port { font-size: 1.5em; font-weight: bold; }
.tile .state { font-size: 1.1em; margin: 0.2em 0; }
.tile progress { width: 100%; }
.tile .path, .tile .last { font-size: 0.8em; color: #555; }
.tile.busy { border-color: #27c; }
.tile.passed { border-color: #2a2; background: #efe; }
.tile.failed { border-color: #c22; background: #fee; }
.tile.interrupted { border-color: #c80; background: #ffe; }
table { border-collapse: collapse; background: #fff; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.5em; text-align: left; vertical-align: top; }
tr.failed td, tr.interrupted td { color: #b00; }
)CSS";

// Each poll sets the timer for the next one after its own requests have ended, so polls do not
// overlap. The history is fetched again when the number of finished cameras changes or 5 seconds
// have passed; `finished` starts at -1 so that the first poll loads it. It is updated after a
// successful fetch alone, so a failed one is tried again at the next poll.
const char kScript[] = R"JS('use strict';
const busy = ['identify', 'stamp', 'erase', 'write', 'verify', 'reset'];
const ended = ['passed', 'failed', 'interrupted'];

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function look(state) {
  return ended.includes(state) ? state : busy.includes(state) ? 'busy' : 'waiting';
}

async function getJson(url) {
  const r = await fetch(url, {cache: 'no-store'});
  const body = await r.json();
  if (!r.ok) throw new Error(body && body.error ? body.error : url + ': HTTP ' + r.status);
  return body;
}

function tile(p) {
  const t = el('div', 'tile ' + look(p.state));
  t.dataset.port = p.port;
  t.dataset.path = p.path;
  t.dataset.state = p.state;
  t.append(el('div', 'port', p.port));
  t.append(el('div', 'state', p.progress === null ? p.state : p.state + ' ' + p.progress + '%'));
  if (p.progress !== null) {
    const bar = el('progress');
    bar.max = 100;
    bar.value = p.progress;
    t.append(bar);
  }
  t.append(el('div', 'serial', p.serial ? 'serial ' + p.serial : ''));
  if (p.message) t.append(el('div', 'message', p.message));
  // The port's last result, when it was another camera's.
  if (p.last && p.last.path !== p.path) {
    const l = p.last;
    t.append(el('div', 'last', 'last: ' + l.result + (l.serial ? ' serial ' + l.serial : '') +
                               ' ' + l.seconds + ' s' + (l.message ? ': ' + l.message : '')));
  }
  t.append(el('div', 'path', p.path));
  return t;
}

function showState(s) {
  document.getElementById('image').textContent =
      s.image + (s.ini ? ' with serials from ' + s.ini : '') + (s.count ? ', ' + s.count + ' cameras' : '') +
      (s.stopping ? ', stopping after the cameras under way' : '');
  document.getElementById('total').textContent = s.total.line;
  document.getElementById('tiles').replaceChildren(...s.ports.map(tile));
}

function showHistory(h) {
  document.getElementById('day').textContent = '(' + h.day + ', UTC)';
  document.getElementById('history-status').textContent =
      h.rows.length < h.count ? 'the last ' + h.rows.length + ' of ' + h.count : h.count + ' rows';
  const rows = h.rows.map(r => {
    const tr = el('tr', look(r.result));
    tr.dataset.id = r.id;
    for (const v of [r.started.replace('T', ' ').slice(0, 19), r.station, r.port, r.operation, r.serial, r.result,
                     r.duration_ms === null ? '' : (r.duration_ms / 1000).toFixed(2), r.error])
      tr.append(el('td', null, v));
    return tr;
  });
  document.querySelector('#history tbody').replaceChildren(...rows);
}

let finished = -1, historyAt = 0;
async function poll() {
  const status = document.getElementById('status');
  try {
    const s = await getJson('/state');
    showState(s);
    status.className = '';
    status.textContent = 'updated ' + new Date().toLocaleTimeString();
    const n = s.total.passed + s.total.failed + s.total.interrupted;
    if (n !== finished || Date.now() - historyAt > 5000) {
      try {
        showHistory(await getJson('/history'));
        finished = n;
      } catch (e) {
        document.getElementById('history-status').textContent = 'history: ' + e.message;
      }
      historyAt = Date.now();
    }
  } catch (e) {
    status.className = 'lost';
    status.textContent = 'the station does not answer (stopped?): ' + e.message;
  }
  setTimeout(poll, 500);
}
poll();
)JS";

// Writes compact JSON. Bytes that are not valid UTF-8, as a path or an error text may hold, are
// replaced instead of making dump() throw.
std::string Dump(const nlohmann::json &j)
{
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// `ended` is atomic because the server thread sets it while the constructor polls it. `stopped` is
// a plain bool without a lock, so calls of Stop must not run at the same time.
struct StationHttp::Impl {
    httplib::Server svr;
    std::thread thread;
    std::atomic<bool> ended{false};  // listen_after_bind returned
    std::string url;
    bool stopped = false;
};

StationHttp::StationHttp(const HttpAddress &at, Source state, Source history) : m(std::make_unique<Impl>())
{
    httplib::Server &svr = m->svr;
    // Few requests, from few browsers: a small pool, and no connection
    // held open between polls (an idle one would hold the stop back).
    svr.new_task_queue = [] { return new httplib::ThreadPool(4); };
    svr.set_keep_alive_max_count(1);
    svr.set_keep_alive_timeout(1);
    svr.set_read_timeout(2);
    svr.set_write_timeout(2);
    svr.set_payload_max_length(0);
    svr.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; frame-ancestors 'none'"},
    });
    // Runs ahead of the routes: Unhandled lets the request go on to them, Handled ends it here
    // with the 405. HEAD passes because the server answers it from the Get routes.
    svr.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
        if (req.method == "GET" || req.method == "HEAD")
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        res.set_content("only GET\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    // The handler keeps the bare pointer, so `body` must outlive the server; the three texts
    // passed here are static arrays.
    auto text = [](const char *body, const char *type) {
        return [body, type](const httplib::Request &, httplib::Response &res) { res.set_content(body, type); };
    };
    svr.Get("/", text(kPage, "text/html; charset=utf-8"));
    svr.Get("/station.js", text(kScript, "text/javascript; charset=utf-8"));
    svr.Get("/station.css", text(kStyle, "text/css; charset=utf-8"));
    // Makes a handler that calls the Source anew for each request. An exception becomes a 500 with
    // an "error" member, which the script's getJson turns into the message shown on the page.
    auto document = [](Source source) {
        return [source](const httplib::Request &, httplib::Response &res) {
            try {
                res.set_content(Dump(source()), "application/json");
            } catch (const CommandError &x) {
                res.status = 500;
                res.set_content(Dump({{"error", x.message}}), "application/json");
            } catch (const std::exception &x) {
                res.status = 500;
                res.set_content(Dump({{"error", x.what()}}), "application/json");
            }
        };
    };
    svr.Get("/state", document(std::move(state)));
    svr.Get("/history", document(std::move(history)));

    // A colon in the host marks an IPv6 address, which needs its brackets back in a URL: "::1" is
    // shown as "[::1]".
    const bool v6 = at.host.find(':') != std::string::npos;
    const std::string shown = (v6 ? "[" + at.host + "]" : at.host);
    int port = at.port;
    // The two bind calls report failure differently, one by its return value and one by false;
    // both end up as a port of 0 or less for the single test below.
    if (port == 0)
        port = svr.bind_to_any_port(at.host);
    else if (!svr.bind_to_port(at.host, port))
        port = -1;
    // Thrown before the thread starts, so there is nothing to join; the destructor does not run
    // for an object whose constructor threw. The message gives the port asked for, as `port` may
    // be -1 by now.
    if (port <= 0)
        throw CommandError{"--http " + shown + ":" + std::to_string(at.port) +
                               ": cannot listen there (the port is taken, or the address is not one of this machine's)",
                           kExitFailure};
    // Uses the port that was bound, so a request for port 0 still yields an address that can be
    // opened.
    m->url = "http://" + shown + ":" + std::to_string(port) + "/";
    m->thread = std::thread([this] {
        m->svr.listen_after_bind();
        // Lets the wait below end when listening returns before the server was ever seen running;
        // without it the constructor would loop forever.
        m->ended = true;
    });
    // A stop asked for before the server runs would be missed.
    while (!svr.is_running() && !m->ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A std::thread destroyed while still joinable terminates the process, so the destructor stops and
// joins first.
StationHttp::~StationHttp()
{
    Stop();
}

std::string StationHttp::Url() const
{
    return m->url;
}

// The stop must come before the join, since the thread ends only when listen_after_bind returns.
// Do not call this from a Source: the join would wait for the very request that is making the
// call.
void StationHttp::Stop()
{
    if (m->stopped)
        return;
    m->stopped = true;
    m->svr.stop();
    m->thread.join();
}

#else

// The Windows build has no HTTP server library to build the page with.
struct StationHttp::Impl {};

// Throws every time, so no object exists in this build; the members below are there for callers to
// compile and link.
StationHttp::StationHttp(const HttpAddress &, Source, Source)
{
    throw CommandError{"--http: the operator page is not in this build of kirotool (the Linux build has it)",
                       kExitUsage};
}

// Defaulted here and not in the header because unique_ptr needs the complete Impl to delete it.
StationHttp::~StationHttp() = default;

std::string StationHttp::Url() const
{
    return std::string();
}

void StationHttp::Stop() {}

#endif

}  // namespace kirotool
