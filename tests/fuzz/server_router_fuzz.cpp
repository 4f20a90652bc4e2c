// What HTTP clients of the server send, past the HTTP front: method, target, body and User-Agent,
// answered by the router over a SQLite store in a scratch file.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_check.hpp"
#include "server/commands/catalogue_files.hpp"
#include "server/endpoints/records.hpp"
#include "server/endpoints/router.hpp"
#include "server/front/access_log.hpp"
#include "server/store/store.hpp"

using quarlo::fuzz::check;
namespace server = quarlo::server;

namespace {

constexpr std::string_view kUploadToken = "b3f1c9e2-upload-token-7a64d0";
constexpr std::string_view kClientToken = "client-token-5e2a";

// One store for the whole run: opening SQLite and creating the schema per input would spend
// the run on start-up. Its file goes when the process ends.
struct Fixture {
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("quarlo-fuzz-router-" + std::to_string(::getpid()) + ".db");
  std::unique_ptr<server::Store> store;
  server::Catalogue catalogue;
  std::unique_ptr<server::Router> router;

  Fixture() {
    std::filesystem::remove(file);
    auto opened = server::openStore("sqlite:" + file.string(), 1);
    check(opened.has_value(), "the scratch store opens");
    store = std::move(opened.value());
    const auto seeds = server::parseCandidateFile(
        "ip,port,iata,asn,tls,uuid\n"
        "192.0.2.1,443,HKG,13335,true,0b7f3a52-1c1e-4f0e-9a53-2d6c1a7e4b01\n"
        "198.51.100.7,80,LAX,209242,false,0b7f3a52-1c1e-4f0e-9a53-2d6c1a7e4b02\n"
        "2001:db8::5,443,HKG,13335,true,0b7f3a52-1c1e-4f0e-9a53-2d6c1a7e4b03\n");
    check(seeds.has_value(), "the seeds parse");
    const auto imported = store->importCandidates(seeds.value(), true, server::nowNanos());
    if (!imported) std::fprintf(stderr, "%s\n", imported.error().c_str());
    check(imported.has_value(), "the seeds import");
    server::ServiceConfig config;
    config.speedTarget = "speed.example/__down?bytes=1000";
    config.tcpTarget = "speed.example";
    config.major = 0, config.minor = 1, config.patch = 12;
    config.subToken = server::sha256(kUploadToken);
    config.clientToken = server::sha256(kClientToken);
    config.subMaxEntries = 16;
    check(catalogue.refresh(*store).has_value(), "the catalogue reads");
    router = std::make_unique<server::Router>(config, *store, catalogue);
    std::atexit([] { std::filesystem::remove(instance().file); });
  }
  static Fixture& instance() {
    static Fixture f;
    return f;
  }
};

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& fixture = Fixture::instance();
  // Fields separated by NUL: method, target, User-Agent, body. A User-Agent of "-" stands for
  // the client's own, so the fuzzer gets past the client check without guessing the token.
  const std::string text(quarlo::fuzz::text(data, size));
  std::string fields[4];
  std::size_t start = 0;
  for (int i = 0; i < 3 && start <= text.size(); ++i) {
    const auto nul = text.find('\0', start);
    fields[i] = text.substr(start, nul - start);
    start = nul == std::string::npos ? text.size() + 1 : nul + 1;
  }
  if (start <= text.size()) fields[3] = text.substr(start);

  server::Request request;
  request.method = fields[0];
  // "{token}" in the target stands for the upload token, for the same reason.
  request.target = fields[1];
  if (const auto at = request.target.find("{token}"); at != std::string::npos)
    request.target.replace(at, 7, kUploadToken);
  request.userAgent = fields[2] == "-" ? "QUARLO/" + std::string(kClientToken) : fields[2];
  request.body = fields[3];

  const auto reply = fixture.router->handle(request);
  check(reply.status >= 200 && reply.status <= 599, "the status is a real one");
  // An error reply may quote what the sender itself put in the body or User-Agent; a token that
  // came only in the path (or not at all) must never come back.
  const bool sentOutsidePath =
      request.body.find(kUploadToken) != std::string::npos || request.userAgent.find(kUploadToken) != std::string::npos;
  check(sentOutsidePath || reply.bytes().find(kUploadToken) == std::string_view::npos,
        "no reply holds the upload token");
  if (request.body.find(kClientToken) == std::string::npos && fields[2] == "-")
    check(reply.bytes().find(kClientToken) == std::string_view::npos, "no reply holds the client token");

  const std::string logged = server::loggableTarget(request.target);
  check(!hasControlByte(logged), "no access-log target holds a control byte");
  // Wherever a target addresses the upload endpoint, mistyped or not, its token stays out of the
  // log. (The log cannot know a token typed anywhere else, as in a query.)
  check(logged.find("/sub-" + std::string(kUploadToken)) == std::string::npos,
        "the access log never holds the upload token");
  check(!hasControlByte(server::endpointFor(request.target).label), "a metrics label holds no control byte");
  return 0;
}
