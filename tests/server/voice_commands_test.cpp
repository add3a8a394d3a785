// The voice and friend commands typed as chat lines. Alex and Cleo came through the relay server
// (voice possible), Dan over WiFi; the owner is Bob. The voice engine is a recorder; friend
// requests go to the fake web service through the real request builder.
#include "server/voice_commands.h"

#include <gtest/gtest.h>

#include "command_harness.h"
#include "relay/voice_services.h"

namespace zarn::server::testing {
namespace {

using Lines = std::vector<std::string>;

// Records what the commands ask of the voice engine instead of doing it. Its microphone flag
// follows the start and stop calls, so a command that asks `micOn` afterwards sees the effect of
// an earlier one.
class RecordingVoice final : public VoiceControl {
 public:
  struct Sent {
    std::string target;
    std::uint8_t type;
    util::Bytes data;
    // Taken from the manual queue's clock, so it moves only when a test advances the queue and can
    // be compared almost exactly.
    double at;  // seconds since the test began
  };
  // Only a reference to the queue is kept, so the queue must outlive the recorder. The clock
  // reading taken here is the zero point for `Sent::at`.
  explicit RecordingVoice(platform::fake::ManualQueue& queue) : queue_(queue), start_(queue.now()) {}

  bool srvHostingActive() override { return hosting; }
  bool micOn() const override { return mic; }
  std::int8_t hostVoiceVolume() const override { return volume; }
  void setHostVoiceVolume(std::int8_t v) override { volume = v; }
  void startVoiceChatAudio(std::string_view who) override {
    calls.push_back("startVoiceChatAudio " + std::string(who));
  }
  void stopVoiceChatAudio(std::string_view who) override {
    calls.push_back("stopVoiceChatAudio " + std::string(who));
  }
  // The comma makes both halves one statement: the call is noted in `calls` and the flag is
  // raised, so order and state can be checked separately.
  void startMicInput() override { calls.push_back("startMicInput"), mic = true; }
  void stopMicInput() override { calls.push_back("stopMicInput"), mic = false; }
  // The view's bytes are copied, because the caller's buffer need not live until the test looks at
  // them. A player without a relay id is recorded as "(none)", which makes a wrongly addressed
  // message show up in the target check.
  void sendToPlayer(const players::RelayLink& player, util::ByteView data, std::uint8_t type) override {
    const double at = std::chrono::duration<double>(queue_.now() - start_).count();
    sent.push_back({player.pID.value_or("(none)"), type, util::Bytes(data.begin(), data.end()), at});
  }

  // Off by default, so the owner's `.v on` is refused until a test sets it.
  bool hosting = false;
  bool mic = false;
  std::int8_t volume = 7;
  std::vector<std::string> calls;
  std::vector<Sent> sent;

 private:
  platform::fake::ManualQueue& queue_;
  platform::TimePoint start_;
};

class VoiceCommandsTest : public CommandHarness {
 protected:
  // All members are already built when this body runs, so the chat rules can be handed the address
  // of `commands`. Alex and Cleo get the same starting state and differ only in their relay ids
  // "pa" and "pc", by which the recorder tells them apart.
  VoiceCommandsTest() {
    chatRules.context().voice = &commands;
    owner->voiceStatus = "Off";
    for (const auto& [p, id] : {std::pair{alex, "pa"}, std::pair{cleo, "pc"}}) {
      p->voiceSupported = true;
      p->voiceStatus = "Off";
      p->srvClient = true;
      p->pID = id;
    }
    // Dan gets no relay id and no voice support. His number is fixed at 3 because the `.vl`
    // answers print it.
    dan = addPlayer("Dan", 7);
    players.setPlayerNumber(dan, 3);
    dan->voiceStatus = "Not Supported";
  }

  // The voice-control message just sent once more at 0.25 s and at 0.5 s, and no more.
  void expectThreeSends(const std::string& target, std::uint8_t type) {
    // Call this right after the command, with nothing older in `voice.sent`. A failed ASSERT
    // leaves only this helper, not the calling test, so later checks still run.
    ASSERT_EQ(voice.sent.size(), 1u) << "one at once";
    const double t0 = voice.sent[0].at;
    queue.advanceSeconds(0.25);
    ASSERT_EQ(voice.sent.size(), 2u);
    queue.advanceSeconds(0.25);
    // Five more seconds pass before counting, so a fourth repeat would be caught as well as a
    // missing third.
    queue.advanceSeconds(5);
    ASSERT_EQ(voice.sent.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(voice.sent[i].target, target);
      EXPECT_EQ(voice.sent[i].type, type);
      EXPECT_EQ(voice.sent[i].data, util::Bytes{0x00});
      // For i = 0, 1, 2 the expected times are t0, t0 + 0.25 and t0 + 0.5. The small tolerance
      // absorbs rounding in the conversion to seconds.
      EXPECT_NEAR(voice.sent[i].at, t0 + 0.25 * static_cast<double>(i), 1e-6);
    }
    // Emptied so that the next call can again insist on exactly one message at the start.
    voice.sent.clear();
  }
  // Old lines are cleared first, so `answers` and `notices` afterwards do not report an earlier
  // command. The second that passes before typing is longer than the 0.5 s the voice repeats need,
  // so those of an earlier command have run out.
  void typeAndSettle(const PlayerPtr& who, std::string_view line) {
    injector.sent.clear();
    queue.advanceSeconds(1);
    type(who, line);
  }

  PlayerPtr dan;
  RecordingVoice voice{queue};
  relay::WebFriendRequests friends{web};
  util::Bytes payload{0x00};
  // Members are built in declaration order, so `voice`, `friends` and `payload` must stay above
  // this line. `queue` comes from the base class and exists already. The single zero byte in
  // `payload` is what `expectThreeSends` looks for in each message.
  VoiceCommands commands{voice, friends, queue, payload};
};

// The cases share one fixture and run in order, so an accepted command changes what later ones
// see. Here only `.vv 10` changes a setting that is checked afterwards.
TEST_F(VoiceCommandsTest, RefusalsAndHelp) {
  const Lines vHelp = {"[VoiceChat] Turn your voice chat on/off", "[VoiceChat] Voice chat on : .v on",
                       "[VoiceChat] Voice chat off : .v off"};
  const Lines vvHelp = {"[VoiceVolume] Set Voice Chat Volume (1-8).", "[VoiceVolume] Show : .vv",
                        "[VoiceVolume] Set : .vv 5"};
  // The volume cases mark the limits: 0, 11 and a word get the help, while 10 is stored. Setting a
  // volume works with the owner's microphone off, but showing it does not, as the last two cases
  // prove.
  const CommandCase cases[] = {
      {"the owner without relay hosting",
       owner,
       ".v on",
       {"[VoiceChat] Error : Voice Chat is only available when hosting online."}},
      {"a WiFi player",
       dan,
       ".v on",
       {"[VoiceChat] Error : Voice Chat is only available when connecting over the internet."}},
      {"no argument", alex, ".v", vHelp},
      {"a question mark", alex, ".v ?", vHelp},
      {"another word", alex, ".v loud", vHelp},
      {"already off", alex, ".v off", {"[VoiceChat] Your Voice Chat is already OFF."}},
      {".vl with an argument",
       alex,
       ".vl ?",
       {"[VoiceList] List Voice Chat status.", "[VoiceList] Usage : .vl"}},
      {".va by a player",
       alex,
       ".va cleo",
       {"[VoiceAccept] Error : Only the world owner can use this command!"}},
      {".vd by a player",
       alex,
       ".vd cleo",
       {"[VoiceDecline] Error : Only the world owner can use this command!"}},
      {".va without a name",
       owner,
       ".va",
       {"[VoiceAccept] Accept Voice Chat Request.", "[VoiceAccept] Usage : .va [Player]",
        "[VoiceAccept] Eg. .va steve", "[VoiceAccept] NOTE : Use .vl to see pending requests."}},
      {".va ? looks up a player named ?", owner, ".va ?", {"[VoiceAccept] Error : Player '?' not found."}},
      {".va 0 is the owner",
       owner,
       ".va 0",
       {"[VoiceAccept] Error : Bob has not requested Voice Chat. Type .vl to see all player's Voice Chat "
        "status."}},
      {".vd without a name",
       owner,
       ".vd",
       {"[VoiceDecline] Decline/Disable Voice Chat Request.", "[VoiceDecline] Usage : .vd [Player] {Reason}",
        "[VoiceDecline] Eg. .vd steve", "[VoiceDecline] NOTE : Use .vl to see pending requests."}},
      {".vd on a player neither on nor asking",
       owner,
       ".vd cleo",
       {"[VoiceDecline] Error : Cleo has not requested Voice Chat, nor is Voice Chatting. Type .vl to see "
        "all "
        "player's Voice Chat status."}},
      {".vv 0", alex, ".vv 0", vvHelp},
      {".vv 11", alex, ".vv 11", vvHelp},
      {".vv x", alex, ".vv x", vvHelp},
      {".vv 10", alex, ".vv 10", {"[VoiceVolume] Voice Volume set to 10"}},
      {".vv while the owner's microphone is off",
       alex,
       ".vv",
       {"[VoiceVolume] Error : This command only works when Voice Chat is ON."}},
  };
  runCases(cases);
  // A player's volume lives in his own record; the owner's goes through the voice engine instead.
  EXPECT_EQ(alex->voiceVolume, 10);
  // Refusals, help and volume changes must send no voice-control message to anybody.
  EXPECT_TRUE(voice.sent.empty());
}

// Follows one player through the whole cycle of "Off", "Requested", "On" and back to "Off". Each
// step relies on the status the one before it left.
TEST_F(VoiceCommandsTest, RequestAcceptAndDisableWithTheirTimedMessages) {
  typeAndSettle(alex, ".v on");
  EXPECT_EQ(
      answers(alex, ".v on"),
      (Lines{"[VoiceChat] A Voice Chat request has been sent to the server owner (Bob). Please wait for the "
             "owner to accept."}));
  EXPECT_EQ(notices(owner),
            (Lines{"[VoiceChat] Alex is requesting Voice Chat. Type .va Alex to accept, Use .vd to "
                   "decline, or .vl to see all Voice Chat status. (Ignore this request to prevent "
                   "further requests from Alex.)"}));
  // This status is what makes the next `.v on` a reminder instead of a new request.
  EXPECT_EQ(alex->voiceStatus, "Requested");

  typeAndSettle(alex, ".v on");
  EXPECT_EQ(
      answers(alex, ".v on"),
      (Lines{"[VoiceChat] ERROR : You have already requested Voice Chat. Wait for the server owner (Bob) to "
             "accept the request or remind them to accept over text chat."}));

  typeAndSettle(cleo, ".vl");
  // The list starts with whoever asked, then the owner, then the others by number. Cleo therefore
  // comes first here although she is number 2.
  EXPECT_EQ(answers(cleo, ".vl"), (Lines{"[VoiceList] ID Name - Status", "[VoiceList] 2 Cleo (Me) - Off",
                                         "[VoiceList] 0 Bob (Owner) - Off", "[VoiceList] 1 Alex - Requested",
                                         "[VoiceList] 3 Dan - Not Supported"}));

  // A buffer is planted beforehand; otherwise the later check that accepting discards it would
  // pass without proving anything.
  alex->voiceRX_Array = std::make_unique<players::VoiceSlots>();
  // The name is typed in capitals to show that the player lookup ignores case.
  typeAndSettle(owner, ".va ALEX");
  EXPECT_EQ(notices(owner), (Lines{"[VoiceAccept] Alex is now Voice Chatting."}));
  EXPECT_EQ(notices(alex), (Lines{"[VoiceAccept] Your Voice Chat is now ON."}));
  EXPECT_EQ(notices(cleo), (Lines{"[VoiceAccept] Alex is now Voice Chatting."}));
  // Dan has no voice support, so voice announcements pass him by although he is on the server.
  EXPECT_TRUE(notices(dan).empty());
  EXPECT_TRUE(alex->voiceOn);
  EXPECT_EQ(alex->voiceStatus, "On");
  EXPECT_FALSE(alex->voiceRX_Array) << "his next frame starts a new buffer";
  // Type 16 goes out when voice is switched on and type 17 when it is switched off, both with the
  // same payload.
  expectThreeSends("pa", 16);

  voice.sent.clear();
  // Everything after the name is the reason. The run of three spaces comes out as one in "too loud
  // now", so the words are split and joined again.
  typeAndSettle(owner, ".vd alex too   loud now");
  EXPECT_EQ(notices(owner),
            (Lines{"[VoiceDisable] Voice Chat for Alex has been turned off. NOTE: Alex may request "
                   "Voice Chat again, ignore the request to prevent further requests."}));
  EXPECT_EQ(
      notices(alex),
      (Lines{
          "[VoiceDisable] Your Voice Chat was turned off by the server owner (Bob), Reason: too loud now"}));
  EXPECT_EQ(
      notices(cleo),
      (Lines{"[VoiceDisable] Server owner (Bob) turned off Voice Chat for Alex, Reason: too loud now"}));
  EXPECT_FALSE(alex->voiceOn);
  EXPECT_EQ(alex->voiceStatus, "Off");
  // The player leaves before the repeats: they still go to his relay id.
  players.remove(alex->chp);
  expectThreeSends("pa", 17);
}

TEST_F(VoiceCommandsTest, DeclineCancelAndLeave) {
  typeAndSettle(alex, ".v on");
  typeAndSettle(alex, ".v off");
  // A pending request is withdrawn rather than switched off, so the wording differs from the "now
  // OFF" answer further down and only the owner is told.
  EXPECT_EQ(answers(alex, ".v off"), (Lines{"[VoiceChat] Your Voice Chat request has been cancelled."}));
  EXPECT_EQ(notices(owner), (Lines{"[VoiceChat] Alex cancelled their Voice Chat request."}));

  typeAndSettle(cleo, ".v on");
  // No reason is typed, so the player is told "none" instead of seeing an empty end of line.
  typeAndSettle(owner, ".vd cleo");
  EXPECT_EQ(notices(owner),
            (Lines{"[VoiceDecline] Voice Chat request from Cleo has been declined. NOTE: Cleo may "
                   "request Voice Chat again, ignore the request to prevent further requests."}));
  EXPECT_EQ(notices(cleo),
            (Lines{"[VoiceDecline] Your Voice Chat was declined by the server owner (Bob), Reason: none"}));
  EXPECT_EQ(cleo->voiceStatus, "Off");

  // A player in voice chat switches it off himself.
  cleo->voiceOn = true;
  // The state is set by hand instead of going through a request and `.va`, which would leave type
  // 16 messages in the recorder.
  cleo->voiceStatus = "On";
  typeAndSettle(cleo, ".v off");
  EXPECT_EQ(answers(cleo, ".v off"), (Lines{"[VoiceChat] Your Voice Chat is now OFF."}));
  EXPECT_EQ(notices(owner), (Lines{"[VoiceChat] Cleo stopped Voice Chatting."}));
  EXPECT_EQ(notices(alex), (Lines{"[VoiceChat] Cleo stopped Voice Chatting."}));
  // The recorder has not been emptied since the test began. Its insistence on a single first
  // message therefore also proves that the cancel and the decline above sent nothing.
  expectThreeSends("pc", 17);
}

// The owner needs no approval: with hosting active his `.v on` takes effect at once and works
// through the engine's audio and microphone calls.
TEST_F(VoiceCommandsTest, OwnersMicrophoneAndVolume) {
  voice.hosting = true;
  typeAndSettle(owner, ".v on");
  EXPECT_EQ(notices(owner), (Lines{"[VoiceChat] Your Voice Chat is now ON."}));
  EXPECT_EQ(notices(alex), (Lines{"[VoiceChat] Bob is now Voice Chatting."}));
  EXPECT_EQ(notices(cleo), (Lines{"[VoiceChat] Bob is now Voice Chatting."}));
  EXPECT_TRUE(notices(dan).empty());
  // Audio is started before the microphone, and `.v off` below undoes the two in reverse order.
  // The comparison covers the order, not just the presence of the calls.
  EXPECT_EQ(voice.calls, (Lines{"startVoiceChatAudio Server Owner", "startMicInput"}));
  EXPECT_EQ(owner->voiceStatus, "On");

  // Order matters: the owner's volume reads 7 (the recorder's default), is set to 9 and then reads
  // 9. Cleo still has 0, so the two volumes are separate, and she may ask now because the owner's
  // microphone is on.
  const CommandCase cases[] = {
      {"again", owner, ".v on", {"[VoiceChat] Your Voice Chat is already ON."}},
      {"the owner's volume", owner, ".vv", {"[VoiceVolume] Voice Volume: 7"}},
      {"set", owner, ".vv 9", {"[VoiceVolume] Voice Volume set to 9"}},
      {"shown", owner, ".vv", {"[VoiceVolume] Voice Volume: 9"}},
      {"a player's own", cleo, ".vv", {"[VoiceVolume] Voice Volume: 0"}},
      {"the list as the owner sees it",
       owner,
       ".vl",
       {"[VoiceList] ID Name - Status", "[VoiceList] 0 Bob (Me/Owner) - On", "[VoiceList] 1 Alex - Off",
        "[VoiceList] 2 Cleo - Off", "[VoiceList] 3 Dan - Not Supported"}},
  };
  runCases(cases);
  EXPECT_EQ(voice.volume, 9);

  // Cleared so that the next comparison holds only the calls made by switching off.
  voice.calls.clear();
  typeAndSettle(owner, ".v off");
  EXPECT_EQ(notices(owner), (Lines{"[VoiceChat] Your Voice Chat is now OFF."}));
  EXPECT_EQ(notices(cleo), (Lines{"[VoiceChat] Bob stopped Voice Chatting."}));
  EXPECT_EQ(voice.calls, (Lines{"stopMicInput", "stopVoiceChatAudio Server Owner"}));
  typeAndSettle(owner, ".v off");
  EXPECT_EQ(notices(owner), (Lines{"[VoiceChat] Your Voice Chat is already OFF."}));
}

// Adds what the friend commands need on top of the voice setup: nicknames for both players and a
// session for Alex. Dan gets neither, which makes him the player who is not signed in.
class FriendCommandsTest : public VoiceCommandsTest {
 protected:
  FriendCommandsTest() {
    alex->srvClientNick = "alex99";
    alex->srvSes = "sesA";
    cleo->srvClientNick = "cleo_x";
  }

  // Alex types `line`; the web service answers `body` (none: a transport failure).
  void answered(std::string_view line, const std::optional<std::string>& body) {
    // Exactly one request must be waiting, which also shows that the previous case left none
    // behind. The address is copied before completing, while the request is still pending.
    typeAndSettle(alex, line);
    ASSERT_EQ(http.pendingCount(), 1u);
    lastUrl = http.pending(0).url;
    http.complete(0,
                  body ? platform::fake::FakeHttpClient::ok(*body)
                       : platform::fake::FakeHttpClient::failure(std::make_error_code(std::errc::timed_out)));
  }

  std::string lastUrl;
};

// An absent body stands for a transport failure, while an empty list of lines means that the
// player must be told nothing at all.
struct FriendCase {
  const char* name;
  std::optional<std::string> body;
  Lines toAlex;
  Lines toCleo;
};

TEST_F(FriendCommandsTest, FriendRequestAnswers) {
  // The answer is JSON within JSON: `data` is a string whose text is parsed a second time. For
  // "self" the outer object says OK and its `data` holds the characters {"status":"self"}.
  const auto ok = [](const std::string& data) {
    return nlohmann::json{{"status", "OK"}, {"data", data}}.dump();
  };
  // The outer status is judged first, so an inner "sent" under BADSES or under no status is
  // ignored. Answers that cannot be read leave both players without a line.
  const FriendCase cases[] = {
      {"self",
       ok(R"({"status":"self"})"),
       {"[FriendRequest] Error : You can't add yourself as a friend!"},
       {}},
      {"blocked",
       ok(R"({"status":"blocked"})"),
       {"[FriendRequest] Sorry cleo (cleo_x) has blocked you from sending them friend requests!"},
       {}},
      {"already a friend",
       ok(R"({"status":"alreadyFriend"})"),
       {"[FriendRequest] Sorry cleo (cleo_x) is already your friend!"},
       {}},
      {"asked before",
       ok(R"({"status":"existingRequest"})"),
       {"[FriendRequest] Sorry you have already sent a request to cleo (cleo_x)."},
       {}},
      {"signed out",
       ok(R"({"status":""})"),
       {"[FriendRequest] Sorry cleo (cleo_x) is no longer signed into Google."},
       {}},
      {"sent",
       ok(R"({"status":"sent"})"),
       {"[FriendRequest] Friend request sent to cleo (cleo_x)!"},
       {"[FriendRequest] Alex (alex99) has sent you a Friend request. To accept type: .fa Alex"}},
      {"data without a status", ok(R"({"x":1})"), {}, {}},
      {"data that is no JSON", ok("sent"), {}, {}},
      {"no data", R"({"status":"OK"})", {}, {}},
      {"refused", R"({"status":"BADSES","data":"{\"status\":\"sent\"}"})", {}, {}},
      {"no status", R"({"data":"{\"status\":\"sent\"}"})", {}, {}},
      {"no answer", std::nullopt, {}, {}},
  };
  for (const FriendCase& c : cases) {
    SCOPED_TRACE(c.name);
    answered(".fr Cleo", c.body);
    // The answers name the friend as "cleo" although "Cleo" was typed, because the argument is put
    // in lower case. Cleo's notice uses Alex's name as his record has it.
    EXPECT_EQ(answers(alex, ".fr Cleo"), c.toAlex);
    EXPECT_EQ(notices(cleo), c.toCleo);
  }
  // Under Alex's own identity and session.
  EXPECT_NE(lastUrl.find("/add_friend?ses=sesA&"), std::string::npos) << lastUrl;
  EXPECT_NE(lastUrl.find("&playerId=pa&"), std::string::npos) << lastUrl;
  EXPECT_NE(lastUrl.find("&s=cleo_x&"), std::string::npos) << lastUrl;
  EXPECT_NE(lastUrl.find("&silent=YES&"), std::string::npos) << lastUrl;
  EXPECT_FALSE(web.serverSession()) << "Alex's session is not ours";
}

TEST_F(FriendCommandsTest, FriendAcceptAnswers) {
  // Here `data` is plain text and not a second JSON object, unlike the answer to a friend request.
  const auto ok = [](const std::string& data) {
    return nlohmann::json{{"status", "OK"}, {"data", data}}.dump();
  };
  const Lines accepted = {"[FriendAccept] cleo (cleo_x) is now your friend!"};
  const Lines told = {"[FriendAccept] Alex (alex99) has accepted your friend request!"};
  // Under an outer OK only "blocked" and "expired" are refusals; other text, empty text and
  // missing data count as accepted. Without that OK nothing is said.
  const FriendCase cases[] = {
      {"blocked",
       ok("blocked"),
       {"[FriendAccept] Sorry cleo (cleo_x) has blocked you from sending them friend requests!"},
       {}},
      {"expired",
       ok("expired"),
       {"[FriendAccept] Sorry cleo hasn't sent you a friend request. To send them one type: .fr cleo"},
       {}},
      {"accepted", ok("done"), accepted, told},
      {"an empty text", ok(""), accepted, told},
      {"OK without data", R"({"status":"OK"})", accepted, told},
      {"no status", R"({"data":"done"})", {}, {}},
      {"refused", R"({"status":"NO","data":"done"})", {}, {}},
      {"not JSON", "<html>", {}, {}},
      {"no answer", std::nullopt, {}, {}},
  };
  for (const FriendCase& c : cases) {
    SCOPED_TRACE(c.name);
    answered(".fa cleo", c.body);
    EXPECT_EQ(answers(alex, ".fa cleo"), c.toAlex);
    EXPECT_EQ(notices(cleo), c.toCleo);
  }
  EXPECT_NE(lastUrl.find("/accept_fr?ses=sesA&"), std::string::npos) << lastUrl;
  // Accepting names the friend by relay id "pc", whereas the request above names her by nickname
  // "cleo_x".
  EXPECT_NE(lastUrl.find("&friendId=pc&"), std::string::npos) << lastUrl;
}

TEST_F(FriendCommandsTest, RefusedBeforeAnyRequest) {
  // Sign-in is checked before the name is looked up: Dan and the owner are refused although "cleo"
  // exists. A question mark is taken as a name here and does not bring up the help.
  const CommandCase cases[] = {
      {"not signed in",
       dan,
       ".fr cleo",
       {"[FriendRequest] Error : You must be signed into Google to use this command!"}},
      {"not signed in either",
       owner,
       ".fa cleo",
       {"[FriendAccept] Error : You must be signed into Google to use this command!"}},
      {"no name",
       alex,
       ".fr",
       {"[FriendRequest] Send a friend request", "[FriendRequest] Show : .fr [Player]"}},
      {"no name to accept",
       alex,
       ".fa",
       {"[FriendAccept] Accept a friend request", "[FriendAccept] Show : .fa [Player]"}},
      {"nobody of that name", alex, ".fr ZED", {"[FriendRequest] Error : Player 'zed' not found."}},
      {"a question mark", alex, ".fa ?", {"[FriendAccept] Error : Player '?' not found."}},
      {"a player not signed in", alex, ".fr Dan", {"[FriendRequest] Error : dan is not an online player."}},
  };
  runCases(cases);
  // Checked once after all cases, since nothing completes a request in between and a single stray
  // one would still be waiting.
  EXPECT_EQ(http.pendingCount(), 0u);
}

}  // namespace
}  // namespace zarn::server::testing
