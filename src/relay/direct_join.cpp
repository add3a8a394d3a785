#include "relay/direct_join.h"

#include "account/web_request.h"
#include "relay/raknet_datagrams.h"
#include "util/log.h"
#include "util/text.h"

namespace zarn::relay {
namespace {

constexpr const char* kLoopbackAddress = "127.0.0.1";

}  // namespace

std::string serverListUrl(const config::WebService& service, std::string_view gameType,
                          std::string_view search) {
  return service.origin() + "/" + service.apiPathSegment +
         "/list?gametype=" + account::percentEscape(gameType) + "&search=" + account::percentEscape(search);
}

std::string asciiText(std::string_view body) {
  std::string out(body);
  for (char& c : out)
    if (static_cast<unsigned char>(c) > 0x7F) c = '?';
  return out;
}

DirectJoin::DirectJoin(Sessions& sessions, platform::HttpClient& http, platform::ScriptSink& script,
                       const platform::Settings& settings)
    : sessions_(sessions),
      http_(http),
      script_(script),
      settings_(settings),
      alive_(std::make_shared<DirectJoin*>(this)) {}

DirectJoin::~DirectJoin() {
  *alive_ = nullptr;
  closeSockets();
}

void DirectJoin::registerCommands(platform::CommandRouter& router) {
  router.add("getPMdata", [this](const platform::BridgeCommand& c) { getPMdata(c); });
  router.add("joinPM", [this](const platform::BridgeCommand& c) { joinPM(c); });
  router.add("closePM", [this](const platform::BridgeCommand& c) { closePM(c); });
}

void DirectJoin::getPMdata(const platform::BridgeCommand& command) {
  platform::HttpRequest request;
  request.url = serverListUrl(config::webServiceFromSettings(settings_), command.arg(0).value_or(""),
                              command.arg(1).value_or(""));
  request.timeout = kServerListTimeout;
  request.cache = platform::CachePolicy::reloadIgnoringCache;
  request.userAgent = "Mozilla/5.0";
  std::weak_ptr<DirectJoin*> alive = alive_;
  http_.get(std::move(request), [alive, id = command.callbackId](platform::HttpResponse response) {
    const auto self = alive.lock();
    if (!self || *self == nullptr) return;
    // Whatever the HTTP status, the body is the page's business; without an answer the page is told.
    if (!response.ok()) {
      (*self)->script_.evaluateScript("connectionError()");
      return;
    }
    (*self)->script_.answerCommand(id, asciiText(response.body));
  });
}

void DirectJoin::joinPM(const platform::BridgeCommand& command) {
  // An address that names no reachable server is not checked: the join then stays silent.
  const std::string host = command.arg(0).value_or("");
  const auto port = static_cast<std::uint16_t>(util::checkInt(command.argText(1)));

  if (pmServerSocket_) pmServerSocket_->close();
  pmServerSocket_ = sessions_.createSocket(serverReader_);
  pmServerSocket_->connect(host, port);
  pmServerSocket_->receiveOnce();

  if (pmLocalSocket_) pmLocalSocket_->close();
  pmLocalSocket_ = sessions_.createSocket(localReader_);
  pmLocalSocket_->bind(kLoopbackAddress, 0);
  pmLocalSocket_->receiveOnce();

  pmJoined_ = true;
  pmConnectedShown_ = false;
  unansweredPings_ = 0;
  joinedServer_ = host + ":" + std::to_string(port);
  // The address may come from a listing of the web service: the lines show it as text.
  shownServer_ = util::log::outside(host) + ":" + std::to_string(port);
  // A listed server is joined by its address too: the page hands both over alike.
  util::log::info("joining the server at " + shownServer_ +
                  " by its address: the game lists it among its local worlds once it answers; hosting of "
                  "your world pauses until you Leave");
  script_.answerCommand(command.callbackId);
}

void DirectJoin::closePM(const platform::BridgeCommand& command) {
  if (pmJoined_) util::log::info("left the server at " + shownServer_ + ": hosting of your world resumes");
  pmJoined_ = false;
  pmConnectedShown_ = false;
  closeSockets();
  script_.answerCommand(command.callbackId);
}

void DirectJoin::closeSockets() {
  if (auto s = std::exchange(pmServerSocket_, nullptr)) s->close();
  if (auto s = std::exchange(pmLocalSocket_, nullptr)) s->close();
}

void DirectJoin::fromGame(platform::UdpSocket& socket, const platform::ReceivedDatagram& d) {
  // Held for the call: a page command cannot run inside it, but the sockets' owner is this object.
  const platform::UdpSocketPtr server = pmServerSocket_;
  // A socket of an earlier join is nobody's.
  if (&socket != pmLocalSocket_.get()) return sessions_.drops().add(util::DropReason::noRecord);
  if (!sessions_.takeGameDatagram(d)) return;
  if (server)
    server->send(d.data);
  else
    sessions_.drops().add(util::DropReason::noRecord);
}

void DirectJoin::fromServer(platform::UdpSocket& socket, const platform::ReceivedDatagram& d) {
  const platform::UdpSocketPtr local = pmLocalSocket_;
  if (&socket != pmServerSocket_.get()) return sessions_.drops().add(util::DropReason::noRecord);
  const util::ByteView data = d.data;
  if (data.empty()) return sessions_.drops().add(util::DropReason::truncated);
  if (!pmConnectedShown_ && data[0] == kIdUnconnectedPong) {
    pmConnectedShown_ = true;
    script_.evaluateScript("connectedToServer(true)");
    util::log::info("the server at " + shownServer_ +
                    " answered: the game lists it among its local worlds; join it there");
  }
  if (local)
    sessions_.sendToGame(*local, data);
  else
    sessions_.drops().add(util::DropReason::noRecord);
}

void DirectJoin::ping() {
  if (!pmServerSocket_) return;
  // The port watch pings once a second: a server that stays silent is told once.
  if (!pmConnectedShown_ && ++unansweredPings_ == kSilentPings)
    util::log::warn("the server at " + shownServer_ + " has not answered in " + std::to_string(kSilentPings) +
                    " s: it may be offline, or its address or port is wrong");
  pmServerSocket_->send(sessions_.constructPing(kIdUnconnectedPing));
  pmServerSocket_->send(sessions_.constructPing(kIdUnconnectedPingOpen));
}

}  // namespace zarn::relay
