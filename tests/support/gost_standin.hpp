#pragma once
// An in-process GOST web API: keeps the names of the services and admissions it holds and
// answers the way GOST does, with either form of its "already exists" reply.
#include <boost/json.hpp>

#include <mutex>
#include <set>
#include <string>

#include "http_server.hpp"

namespace quarlo::test {

enum class DuplicateForm {
  Legacy,   // {"code":40002,"msg":"object duplicated"}, status 200
  Current,  // {"code":40002,"msg":"service <name> already exists"}, status 400
};

class GostStandIn {
 public:
  explicit GostStandIn(DuplicateForm form = DuplicateForm::Legacy)
      : form_(form), server_([this](const TestRequest& r) { return answer(r); }) {}

  std::string base() const { return server_.base(); }
  std::vector<TestRequest> requests() const { return server_.requests(); }
  void holdService(const std::string& name) {
    std::lock_guard lock(mu_);
    services_.insert(name);
  }
  void holdAdmission(const std::string& name) {
    std::lock_guard lock(mu_);
    admissions_.insert(name);
  }

 private:
  TestReply answer(const TestRequest& r) {
    std::lock_guard lock(mu_);
    const bool isService = r.target.rfind("/config/services", 0) == 0;
    auto& held = isService ? services_ : admissions_;
    const std::string prefix = isService ? "/config/services/" : "/config/admissions/";
    if (r.method == "POST") {
      boost::system::error_code ec;
      auto doc = boost::json::parse(r.body, ec);
      if (ec || !doc.is_object() || !doc.as_object().contains("name"))
        return replyWith(400, R"({"code":40001,"msg":"invalid request"})");
      const std::string name(doc.at("name").as_string());
      if (held.count(name)) {
        if (form_ == DuplicateForm::Legacy) return replyWith(200, R"({"code":40002,"msg":"object duplicated"})");
        return replyWith(400, std::string(R"({"code":40002,"msg":")") + (isService ? "service " : "admission ") + name +
                                  " already exists\"}");
      }
      held.insert(name);
      return replyWith(200, R"({"msg":"OK"})");
    }
    if (r.method == "PUT" && r.target.rfind(prefix, 0) == 0 && held.count(r.target.substr(prefix.size())))
      return replyWith(200, R"({"msg":"OK"})");
    return replyWith(404, R"({"code":40401,"msg":"object not found"})");
  }

  DuplicateForm form_;
  std::mutex mu_;
  std::set<std::string> services_;
  std::set<std::string> admissions_;
  TestHttpServer server_;  // last: it stops before the state it answers from goes away
};

}  // namespace quarlo::test
