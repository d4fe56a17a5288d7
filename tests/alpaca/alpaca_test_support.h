// An HTTP client for the server under test, and what it answered.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace alpaca_test {

inline constexpr char kForm[] = "application/x-www-form-urlencoded";

struct Reply {
  int status = 0;  // 0: no answer at all
  std::string type;
  std::string body;
  nlohmann::json json;  // null unless the body is JSON
};

class Http {
 public:
  explicit Http(int port) : client_("127.0.0.1", port) {
    client_.set_url_encode(false);  // tests send their bytes exactly
    client_.set_read_timeout(10, 0);
  }

  // PUT and POST send `data` as the body, the other verbs append it as the query.
  Reply Send(const std::string& method, const std::string& path, const std::string& data = "",
             const std::string& type = kForm, const httplib::Headers& headers = {}) {
    auto run = [&]() -> httplib::Result {
      if (method == "PUT") return client_.Put(path.c_str(), headers, data, type.c_str());
      if (method == "POST") return client_.Post(path.c_str(), headers, data, type.c_str());
      const std::string target = data.empty() ? path : path + "?" + data;
      if (method == "DELETE") return client_.Delete(target.c_str(), headers);
      return client_.Get(target.c_str(), headers);
    };
    const httplib::Result r = run();
    Reply reply;
    if (!r) return reply;
    reply.status = r->status;
    reply.type = r->get_header_value("Content-Type");
    reply.body = r->body;
    if (reply.type.rfind("application/json", 0) == 0) {
      reply.json = nlohmann::json::parse(reply.body, nullptr, false);
    }
    return reply;
  }
  Reply Get(const std::string& path, const std::string& query = "") {
    return Send("GET", path, query);
  }
  Reply Put(const std::string& path, const std::string& body = "") {
    return Send("PUT", path, body);
  }

 private:
  httplib::Client client_;
};

inline std::string Api(const std::string& member) {
  return "/api/v1/focuser/0/" + member;
}

}  // namespace alpaca_test
