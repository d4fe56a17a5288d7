// The benchmarks' Alpaca client: one keep-alive connection to the members of
// one focuser, through cpp-httplib's public client.
#pragma once

#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace bench {

class AlpacaClient {
 public:
  explicit AlpacaClient(int port, int number = 0)
      : http_("127.0.0.1", port), base_("/api/v1/focuser/" + std::to_string(number) + "/") {
    http_.set_keep_alive(true);
    // A PUT's body goes out apart from its head; without this the body waits
    // for the server's delayed ACK (some 40 ms), which is the client's time.
    http_.set_tcp_nodelay(true);
    http_.set_read_timeout(40, 0);
  }
  nlohmann::json Get(const std::string& member) {
    return Answer(http_.Get((base_ + member).c_str()));
  }
  nlohmann::json Put(const std::string& member, const std::string& body) {
    return Answer(http_.Put((base_ + member).c_str(), body, "application/x-www-form-urlencoded"));
  }

 private:
  // An object always, so that a failed request reads as an empty answer.
  static nlohmann::json Answer(const httplib::Result& r) {
    nlohmann::json j =
        r && r->status == 200 ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
    return j.is_object() ? j : nlohmann::json::object();
  }

  httplib::Client http_;
  std::string base_;
};

}  // namespace bench
