/*
 * Drives the registration, browse and resolve wrappers against a fake DNS-SD service and a
 * hand-moved queue, so no network or real clock is involved. A test starts a wrapper, fetches the
 * operation it opened from the fake with lastRunning, and feeds replies into that operation. The
 * delegate calls that follow are kept as texts and compared as whole lists, so a missing, extra or
 * misplaced call fails the test. Taking the list also empties it, and each comparison therefore
 * covers just the calls since the one before.
 */
#include "relay/dnssd_wrappers.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/fake/fake_dnssd.h"
#include "platform/fake/manual_queue.h"

namespace zarn::relay {
namespace {

using platform::DnsSdAddressReply;
using platform::DnsSdResolveReply;
using platform::DnsSdServiceReply;
using platform::kDnsSdFlagAdd;
using platform::kDnsSdFlagMoreComing;
using platform::fake::FakeDnsSd;
using Kind = platform::fake::FakeDnsSd::Kind;
namespace err = platform::dnssd_error;
using Events = std::vector<std::string>;

// One delegate for all three wrappers: every call lands in one list as a short text.
struct Recorder : DNSSDRegistrationDelegate, DNSSDBrowserDelegate, DNSSDServiceDelegate {
  Events events;
  // Keeps each added service alive after the callback, so that a test can compare the object and
  // not just its name. take() leaves this list alone.
  std::vector<DNSSDServicePtr> found;

  void dnssdRegistrationWillRegister(DNSSDRegistration&) override { events.push_back("willRegister"); }
  void dnssdRegistrationDidRegister(DNSSDRegistration& r) override {
    // Both values are optional. A report sent before they are stored would read "didRegister ? ?"
    // and fail the comparison instead of throwing here.
    events.push_back("didRegister " + r.registeredName().value_or("?") + " " +
                     r.registeredDomain().value_or("?"));
  }
  void dnssdRegistrationDidNotRegister(DNSSDRegistration&, std::int32_t e) override {
    events.push_back("didNotRegister " + std::to_string(e));
  }
  void dnssdRegistrationDidStop(DNSSDRegistration&) override { events.push_back("registrationDidStop"); }

  void dnssdBrowserWillBrowse(DNSSDBrowser&) override { events.push_back("willBrowse"); }
  void dnssdBrowserDidStopBrowse(DNSSDBrowser&) override { events.push_back("browseDidStop"); }
  void dnssdBrowserDidNotBrowse(DNSSDBrowser&, std::int32_t e) override {
    events.push_back("didNotBrowse " + std::to_string(e));
  }
  void dnssdBrowserDidAddService(DNSSDBrowser&, const DNSSDServicePtr& s, bool more) override {
    found.push_back(s);
    // The suffix makes the flag visible in the list: "add A more" against "add B".
    events.push_back("add " + s->name() + (more ? " more" : ""));
  }
  void dnssdBrowserDidRemoveService(DNSSDBrowser&, const DNSSDServicePtr& s, bool more) override {
    events.push_back("remove " + s->name() + (more ? " more" : ""));
  }

  void dnssdServiceWillResolve(DNSSDService&) override { events.push_back("willResolve"); }
  void dnssdServiceDidResolveAddress(DNSSDService& s) override {
    events.push_back("resolved " + s.resolvedHost() + " " + std::to_string(s.resolvedPort()) + " " +
                     s.resolvedAddress());
  }
  void dnssdServiceDidNotResolve(DNSSDService&, std::int32_t e) override {
    events.push_back("didNotResolve " + std::to_string(e));
  }
  void dnssdServiceDidStop(DNSSDService&) override { events.push_back("serviceDidStop"); }

  // Leaves an empty list behind, so a second call with nothing in between returns Events{}.
  Events take() { return std::exchange(events, {}); }
};

struct WrapperTest : ::testing::Test {
  platform::fake::ManualQueue queue;
  FakeDnsSd dnssd;
  // Declared last and so destroyed first: services still held in found are released while dnssd
  // and queue exist.
  Recorder delegate;

  // Each call makes a new object, so an EXPECT_EQ against its result tests equality by value, not
  // identity.
  std::shared_ptr<DNSSDService> service(std::string domain, std::string type, std::string name) {
    return std::make_shared<DNSSDService>(dnssd, queue, std::move(domain), std::move(type), std::move(name));
  }
};

// A final dot is added only where it is lacking: "local" becomes "local." and "local." is not
// doubled. A domain that is absent or empty stays as it is and does not become ".".
TEST_F(WrapperTest, ArgumentsAreCheckedAndTypeAndDomainGetTheirFinalDot) {
  struct Case {
    std::optional<std::string> domain;
    std::string type;
    // Optional, so that "no domain" and "empty domain" count as different results.
    std::optional<std::string> expectedDomain;
    std::string expectedType;
  };
  const Case cases[] = {
      {"local", "_zarnpe._udp", "local.", "_zarnpe._udp."},
      {"local.", "_zarnpe._udp.", "local.", "_zarnpe._udp."},
      {std::nullopt, "_zarnpe._udp", std::nullopt, "_zarnpe._udp."},
      {"", "_x._tcp", "", "_x._tcp."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Neither object is started. Normalising and checking are the constructor's work, and the
    // accessors show the result at once.
    DNSSDRegistration registration(dnssd, c.domain, c.type, std::nullopt, 19130);
    EXPECT_EQ(registration.domain(), c.expectedDomain);
    EXPECT_EQ(registration.type(), c.expectedType);
    DNSSDBrowser browser(dnssd, queue, c.domain, c.type);
    EXPECT_EQ(browser.domain(), c.expectedDomain);
    EXPECT_EQ(browser.type(), c.expectedType);
  }
  EXPECT_EQ(service("local", "_zarnpe._udp", "Host")->domain(), "local.");

  // Programming errors: an empty or dotted type, a dotted domain, a port outside 1-65535, a
  // service without a domain or a name.
  EXPECT_THROW(DNSSDRegistration(dnssd, "local.", "", std::nullopt, 1), std::invalid_argument);
  EXPECT_THROW(DNSSDRegistration(dnssd, "local.", "._x._udp", std::nullopt, 1), std::invalid_argument);
  EXPECT_THROW(DNSSDRegistration(dnssd, ".local", "_x._udp", std::nullopt, 1), std::invalid_argument);
  // 0 and 65536 are the first values beyond either end of the port range.
  EXPECT_THROW(DNSSDRegistration(dnssd, "local.", "_x._udp", std::nullopt, 0), std::invalid_argument);
  EXPECT_THROW(DNSSDRegistration(dnssd, "local.", "_x._udp", std::nullopt, 65536), std::invalid_argument);
  EXPECT_THROW(DNSSDBrowser(dnssd, queue, ".local", "_x._udp"), std::invalid_argument);
  // The service is stricter than the other two wrappers: the table above shows them accepting an
  // empty domain.
  EXPECT_THROW(service("", "_x._udp", "a"), std::invalid_argument);
  EXPECT_THROW(service("local.", "_x._udp", ""), std::invalid_argument);
}

TEST_F(WrapperTest, ServicesAreEqualByDomainTypeAndNameWithLetterCaseAndHashAlike) {
  const auto host = service("local.", "_zarnpe._udp.", "Host");
  // The dot is added before anything is compared, so both spellings give equal objects. Line by
  // line, the checks below then change one text at a time.
  EXPECT_EQ(*host, *service("local", "_zarnpe._udp", "Host"));
  // Equal services must have equal hashes, or an unordered_set could hold the same service twice.
  EXPECT_EQ(host->hash(), service("local", "_zarnpe._udp", "Host")->hash());
  EXPECT_FALSE(*host == *service("local.", "_zarnpe._udp.", "host"));
  EXPECT_FALSE(*host == *service("local.", "_other._udp.", "Host"));
  EXPECT_FALSE(*host == *service("example.", "_zarnpe._udp.", "Host"));

  std::unordered_set<DNSSDService, DNSSDServiceHash> set;
  // The set stores copies. The second insert equals the first and is dropped, the third differs in
  // letter case and stays, which leaves two.
  set.insert(*host);
  set.insert(*service("local.", "_zarnpe._udp.", "Host"));
  set.insert(*service("local.", "_zarnpe._udp.", "host"));
  EXPECT_EQ(set.size(), 2u);

  // A copy has the three texts and nothing else: no delegate, no resolution, not running.
  host->setDelegate(&delegate);
  // The original needs a delegate and a running resolution before the copy is made, otherwise the
  // checks on the copy would prove nothing.
  host->startResolve();
  const DNSSDService copy(*host);
  EXPECT_EQ(copy, *host);
  EXPECT_EQ(copy.delegate(), nullptr);
  EXPECT_FALSE(copy.running());
  // Copying must not take over or end the resolution of the original.
  EXPECT_TRUE(host->running());

  const std::string text = host->description();
  // With start position 0, rfind can match only at the very beginning, so this is a "starts with"
  // test. What stands between the two checked parts is left open.
  EXPECT_EQ(text.rfind("<DNSSDService: ", 0), 0u) << text;
  EXPECT_NE(text.find("> {local., _zarnpe._udp., Host}"), std::string::npos) << text;
}

TEST_F(WrapperTest, RegistrationRepliesDecideItsState) {
  struct Case {
    const char* name;
    DnsSdServiceReply reply;
    Events expected;
    bool running;
  };
  // Three outcomes are covered. A matching reply with the add flag registers, and the domain
  // reported is the reply's own spelling ("LOCAL."). A reply for another type or domain changes
  // nothing. A matching reply without the add flag, or one with an error, ends the registration.
  const Case cases[] = {
      {"in place in local.",
       {kDnsSdFlagAdd, err::kNoError, "ABC", "_zarnpe._udp.", "local."},
       {"didRegister ABC local."},
       true},
      {"letter case of type and domain is ignored",
       {kDnsSdFlagAdd, err::kNoError, "ABC", "_ZARNPE._udp.", "LOCAL."},
       {"didRegister ABC LOCAL."},
       true},
      {"another domain is not ours",
       {kDnsSdFlagAdd, err::kNoError, "ABC", "_zarnpe._udp.", "example.com."},
       {},
       true},
      {"\"local\" without its dot is not taken",
       {kDnsSdFlagAdd, err::kNoError, "ABC", "_zarnpe._udp.", "local"},
       {},
       true},
      {"another type is not ours", {kDnsSdFlagAdd, err::kNoError, "ABC", "_other._udp.", "local."}, {}, true},
      {"withdrawn from local.",
       {0, err::kNoError, "ABC", "_zarnpe._udp.", "local."},
       {"didNotRegister -65548", "registrationDidStop"},
       false},
      {"an error", {0, err::kUnknown, "", "", ""}, {"didNotRegister -65537", "registrationDidStop"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto registration = std::make_shared<DNSSDRegistration>(dnssd, "local", "_zarnpe._udp", "ABC", 19130);
    registration->setDelegate(&delegate);
    registration->start();
    registration->start();  // runs already: nothing more
    EXPECT_EQ(delegate.take(), Events{"willRegister"});
    const auto op = dnssd.lastRunning(Kind::registerService);
    // The operation is dereferenced from here on, so the test has to stop if there is none.
    ASSERT_TRUE(op);
    // The second start() must not open another operation. Those of earlier cases have ended by
    // now, so the count is 1 in each round.
    EXPECT_EQ(dnssd.running(Kind::registerService).size(), 1u);
    EXPECT_EQ(op->name, "ABC");
    EXPECT_EQ(op->type, "_zarnpe._udp.");
    EXPECT_EQ(op->domain, "local.");
    EXPECT_EQ(op->port, 19130);

    op->reply(c.reply);
    EXPECT_EQ(delegate.take(), c.expected);
    EXPECT_EQ(registration->running(), c.running);
    // Wrapper and operation end together: a failing reply must also close the operation beneath,
    // not just change the wrapper's state.
    EXPECT_EQ(op->running, c.running);
    // Success gives one event, an ignored reply none and a failure two, so a size of 1 means
    // "registered". Only then may a name be known.
    EXPECT_EQ(registration->registeredName().has_value(), c.expected.size() == 1);

    // Stopping forgets the registered name and ends the operation without a word.
    registration->stop();
    EXPECT_FALSE(registration->registeredName());
    EXPECT_FALSE(op->running);
    // In the failing cases the registration had stopped already. Stopping it again must not report
    // registrationDidStop a second time.
    EXPECT_EQ(delegate.take(), Events{});
  }

  // No name and no domain: the platform's defaults (empty texts).
  DNSSDRegistration anonymous(dnssd, std::nullopt, "_zarnpe._udp", std::nullopt, 5);
  // No delegate is set here, and starting has to work without one.
  anonymous.start();
  EXPECT_EQ(dnssd.lastRunning(Kind::registerService)->name, "");
  EXPECT_EQ(dnssd.lastRunning(Kind::registerService)->domain, "");
}

// When the start itself is refused, the "will" call is left out: the delegate hears the failure
// with its code and then the stop, and nothing before them.
TEST_F(WrapperTest, AStartThatFailsStopsWithItsCode) {
  // A different code for each kind shows that a wrapper passes on the code of its own operation.
  dnssd.failStarts(Kind::registerService, err::kServiceNotRunning);
  dnssd.failStarts(Kind::browse, err::kUnknown);
  dnssd.failStarts(Kind::resolve, err::kBadParam);

  auto registration = std::make_shared<DNSSDRegistration>(dnssd, "local.", "_z._udp.", std::nullopt, 1);
  registration->setDelegate(&delegate);
  registration->start();
  EXPECT_EQ(delegate.take(), (Events{"didNotRegister -65563", "registrationDidStop"}));

  auto browser = std::make_shared<DNSSDBrowser>(dnssd, queue, "local.", "_z._udp.");
  browser->setDelegate(&delegate);
  browser->startBrowse();
  EXPECT_EQ(delegate.take(), (Events{"didNotBrowse -65537", "browseDidStop"}));

  auto s = service("local.", "_z._udp.", "a");
  s->setDelegate(&delegate);
  s->startResolve();
  EXPECT_EQ(delegate.take(), (Events{"didNotResolve -65540", "serviceDidStop"}));
  EXPECT_FALSE(s->running());
  EXPECT_EQ(queue.activeTimers(), 0u);  // no time-out left behind
}

TEST_F(WrapperTest, BrowseRepliesBecomeServicesFoundOrGone) {
  auto browser = std::make_shared<DNSSDBrowser>(dnssd, queue, "local", "_zarnpe._udp");
  browser->setDelegate(&delegate);
  browser->startBrowse();
  const auto op = dnssd.lastRunning(Kind::browse);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->type, "_zarnpe._udp.");
  EXPECT_EQ(op->domain, "local.");

  // The add flag decides between found and gone, and the more-coming flag is passed on as it is.
  // With both the delegate gets "add A more", with add alone "add B", with neither "remove A".
  op->reply(DnsSdServiceReply{kDnsSdFlagAdd | kDnsSdFlagMoreComing, 0, "A", "_zarnpe._udp.", "local."});
  op->reply(DnsSdServiceReply{kDnsSdFlagAdd, 0, "B", "_zarnpe._udp.", "local."});
  op->reply(DnsSdServiceReply{0, 0, "A", "_zarnpe._udp.", "local."});
  op->reply(DnsSdServiceReply{kDnsSdFlagAdd, 0, "", "_zarnpe._udp.", "local."});  // no name: no service
  EXPECT_EQ(delegate.take(), (Events{"willBrowse", "add A more", "add B", "remove A"}));
  // The removal and the nameless reply put nothing here, which leaves A and B.
  ASSERT_EQ(delegate.found.size(), 2u);
  EXPECT_EQ(*delegate.found[0], *service("local.", "_zarnpe._udp.", "A"));

  // The texts are empty and the add flag is missing, as in a removal, but the error code takes
  // precedence and ends the browsing.
  op->reply(DnsSdServiceReply{0, err::kServiceNotRunning, "", "", ""});
  EXPECT_EQ(delegate.take(), (Events{"didNotBrowse -65563", "browseDidStop"}));
  EXPECT_FALSE(op->running);
  EXPECT_FALSE(browser->running());
}

// Resolution has two steps: the first reply gives host and port, then a query for that host gives
// the address. The delegate hears of success only after the second.
TEST_F(WrapperTest, ResolutionAsksForTheHostsAddressAndReportsOnceItIsKnown) {
  auto s = service("local.", "_zarnpe._udp.", "Host");
  s->setDelegate(&delegate);
  s->startResolve();
  const auto resolve = dnssd.lastRunning(Kind::resolve);
  ASSERT_TRUE(resolve);
  EXPECT_EQ(resolve->name, "Host");
  EXPECT_EQ(resolve->type, "_zarnpe._udp.");
  EXPECT_EQ(resolve->domain, "local.");
  EXPECT_EQ(delegate.take(), Events{"willResolve"});

  resolve->reply(DnsSdResolveReply{0, 0, "box.local.", 19130});
  // The first operation is closed once it has answered; from here on the service waits on the
  // query alone.
  EXPECT_FALSE(resolve->running);
  const auto query = dnssd.lastRunning(Kind::queryAddress);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->name, "box.local.");
  EXPECT_EQ(delegate.take(), Events{});

  query->reply(DnsSdAddressReply{0, 0, "10.0.0.9"});  // an address that went away: not an answer
  EXPECT_EQ(delegate.take(), Events{});
  query->reply(DnsSdAddressReply{kDnsSdFlagAdd, 0, "10.0.0.7"});
  // The port comes from the first reply and has to be kept until now, as the address reply carries
  // none. Success, like failure, is followed by serviceDidStop.
  EXPECT_EQ(delegate.take(), (Events{"resolved box.local. 19130 10.0.0.7", "serviceDidStop"}));
  EXPECT_FALSE(query->running);
  // The time-out must be cancelled on success, or it would fire later for a finished resolution.
  EXPECT_EQ(queue.activeTimers(), 0u);

  // A target that is an address already needs no query.
  auto literal = service("local.", "_zarnpe._udp.", "Literal");
  literal->setDelegate(&delegate);
  literal->startResolve();
  dnssd.lastRunning(Kind::resolve)->reply(DnsSdResolveReply{0, 0, "10.1.2.3", 4000});
  EXPECT_EQ(delegate.take(), (Events{"willResolve", "resolved 10.1.2.3 4000 10.1.2.3", "serviceDidStop"}));
  // started() also counts operations that have ended. The single query is that of the first
  // service, so the literal address caused none.
  EXPECT_EQ(dnssd.started(Kind::queryAddress).size(), 1u);

  // An error of either step ends the resolution with that error.
  auto failing = service("local.", "_zarnpe._udp.", "Failing");
  failing->setDelegate(&delegate);
  failing->startResolve();
  // Here the first step succeeds, so that the error below comes from the address query.
  dnssd.lastRunning(Kind::resolve)->reply(DnsSdResolveReply{0, 0, "gone.local.", 1});
  dnssd.lastRunning(Kind::queryAddress)->reply(DnsSdAddressReply{0, err::kUnknown, ""});
  EXPECT_EQ(delegate.take(), (Events{"willResolve", "didNotResolve -65537", "serviceDidStop"}));
}

TEST_F(WrapperTest, AResolutionTakingLongerThanThirtySecondsTimesOut) {
  auto s = service("local.", "_zarnpe._udp.", "Slow");
  s->setDelegate(&delegate);
  s->startResolve();
  // With the host known, the service now waits for the address, which shows that the time-out
  // still applies in the second step.
  dnssd.lastRunning(Kind::resolve)->reply(DnsSdResolveReply{0, 0, "slow.local.", 19130});
  // Drops "willResolve", so that the next lists hold only what the passing time causes.
  delegate.take();

  queue.advanceSeconds(29.9);
  EXPECT_EQ(delegate.take(), Events{});
  // Brings the total to 30 seconds; at 29.9 nothing may have happened yet.
  queue.advanceSeconds(0.1);
  EXPECT_EQ(delegate.take(), (Events{"didNotResolve -65568", "serviceDidStop"}));
  EXPECT_FALSE(s->running());
  // The time-out must close the pending query too, or a late address could still arrive for a
  // stopped service.
  EXPECT_TRUE(dnssd.running(Kind::queryAddress).empty());
}

// The delegate may let go of the service inside its report; the service finishes its stop unharmed.
TEST_F(WrapperTest, ADelegateMayDropTheServiceInsideItsReport) {
  struct Dropping : DNSSDServiceDelegate {
    // The only strong reference outside the service, so resetting it in the callback can destroy
    // the object in the middle of its own report.
    DNSSDServicePtr held;
    int stops = 0;
    void dnssdServiceDidNotResolve(DNSSDService&, std::int32_t) override { held.reset(); }
    void dnssdServiceDidStop(DNSSDService&) override { ++stops; }
  } dropping;
  dropping.held = service("local.", "_zarnpe._udp.", "Gone");
  // Watches the object without keeping it alive.
  std::weak_ptr<DNSSDService> weak = dropping.held;
  dropping.held->setDelegate(&dropping);
  dropping.held->startResolve();
  queue.advanceSeconds(30);
  // The stop report still arrives after the last outside reference is gone, so something must keep
  // the service alive until its stop is complete.
  EXPECT_EQ(dropping.stops, 1);
  // That hold has to end as well, otherwise the service would leak.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace zarn::relay
