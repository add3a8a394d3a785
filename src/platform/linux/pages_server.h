// The pages server and script bridge: serves the pages folder on 127.0.0.1 and carries the bridge
// over one WebSocket per page at /bridge?token=<token>.
//
// Messages are JSON text frames:
//   page -> native  {"id": <number>, "action": "<command>", "args": [...]}
//   native -> page  {"id": <number>, "status": "OK", "message": <text or null>}
//   native -> page  {"js": "<script text>"}
//   page -> native  {"activity": "active"} | {"activity": "background"}
//   native -> page  {"id": <number>, "status": "ERROR", "message": <why>}: the answer to a command
//                   that is readable save for a number too large to hold (1e400), which else
//                   counts as malformed
// Answers and scripts leave in the order they were issued, to every connected page; while no page
// is connected they are dropped (a page that loads sends backwardInit again). A malformed message
// is ignored. The sign-in provider's redirect comes to /signin (see Handlers). The token is random per
// launch; the WebSocket also checks the Origin ("http://127.0.0.1: <port>" or "http://localhost:<port>"), and
// static paths stay inside the pages folder. Runs on the main queue's io_context: call evaluateScript and
// answerCommand on that thread; the handlers are called there too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "platform/bridge.h"
#include "platform/linux/asio_queue.h"

namespace zarn::platform::linux_impl {

class PagesServer final : public ScriptSink {
 public:
  struct Options {
    std::filesystem::path pagesDir;
    std::uint16_t port = 0;  // 0 picks a free port
    std::string token;       // empty: a random one is made
  };
  struct Handlers {
    std::function<void(const BridgeCommand&)> onCommand;
    // true: a focused, visible page; false: blurred/hidden page or no page connected. With several
    // pages, any active one makes the process active. Called only when that value changes.
    std::function<void(bool active)> onActivity;
    // The sign-in provider's redirect, GET /signin: the whole URL ("http://127.0.0.1:<port>/signin?
    // ..."), and `answer` to call once it is known whether the sign-in finished; the browser waits
    // for that page. Without a handler the route does not exist.
    std::function<void(const std::string& url, std::function<void(bool finished)> answer)> onSignInRedirect;
  };

  PagesServer(AsioQueue& queue, Options options, Handlers handlers);
  ~PagesServer() override;

  // Binds and starts accepting; false when the port cannot be bound.
  bool start();
  // Why the last start failed (the system's error).
  std::error_code startError() const;
  std::uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:<port>/?token=<token>"
  std::string startUrl() const;
  // "http://127.0.0.1:<port>/signin": no page token there, the sign-in's state value guards it.
  std::string signInRedirectUri() const;

  void evaluateScript(std::string script) override;
  void answerCommand(std::int64_t callbackId, std::optional<std::string> message = std::nullopt) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::platform::linux_impl
