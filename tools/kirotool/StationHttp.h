// The station's operator page (kirotool station --http): one page that shows
// every port as a tile and the day's history, polling two JSON documents the
// station gives under its own lock. Read-only: the server answers GET and
// nothing else, and binds only the address it is given.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kirotool {

struct HistoryEntry;

struct HttpAddress {
    std::string host;  // without the brackets of an IPv6 address
    int port = 0;      // 0: a free port, chosen when bound
};

// "ADDR:PORT", "[IPV6]:PORT" or a bare "PORT" (the loopback address
// 127.0.0.1); throws CommandError (usage) for anything else, ":PORT"
// included: serving every interface must be asked for by its address.
HttpAddress ParseHttpAddress(const std::string &text);

// The "/history" document: the day's rows (the newest kHistoryRows of them,
// newest first) and how many the day holds.
constexpr size_t kHistoryRows = 200;
nlohmann::json HistoryDocument(const std::vector<HistoryEntry> &rows, const std::string &day);

class StationHttp {
public:
    using Source = std::function<nlohmann::json()>;
    // Binds and serves from a thread of its own: "/" (the page), "/state"
    // (state()) and "/history" (history()). Throws CommandError when the
    // address cannot be bound, or in a build without the page.
    StationHttp(const HttpAddress &at, Source state, Source history);
    ~StationHttp();
    StationHttp(const StationHttp &) = delete;
    StationHttp &operator=(const StationHttp &) = delete;

    // The page's address, with the port that was bound.
    std::string Url() const;
    // Stops serving and waits for the requests under way; safe to call twice.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace kirotool
