// The sign-in client: signs the user in with an identity provider and reads, on the user's
// authority, who the user is and which people the user can see.
//
// The flow of the application (account/sign_in.h) drives it: an interactive sign-in opens the
// provider's authorization page through the application's URL opening and finishes when the
// provider's redirect reaches handleURL; a silent sign-in renews a kept authorization. Both end
// in the finished handler. Everything runs on the main queue; every completion arrives there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn::platform {

// The setting that names the provider's authorization endpoint. The application's URL filter
// keeps addresses under it inside the application.
inline constexpr std::string_view kAuthorizationEndpointKey = "authorizationEndpoint";
inline constexpr std::string_view kDefaultAuthorizationEndpoint = "https://accounts.google.com/o/oauth2/auth";

// Codes of the failures the client reports itself. A refusal by one of the provider's endpoints
// carries that endpoint's HTTP status instead.
namespace sign_in_codes {
inline constexpr long kNotConnected = -1009;  // no network to reach the provider
inline constexpr long kRefused = -1;          // the provider or the user refused the authorization
inline constexpr long kBadAnswer = -2;        // the provider answered something unreadable
inline constexpr long kNotConfigured = -3;    // an endpoint or the client identifier is missing
inline constexpr long kTransport = -4;        // the provider could not be reached for another reason
inline constexpr long kNotSignedIn = -5;      // a lookup without an authorization
}  // namespace sign_in_codes

struct SignInError {
  long code = 0;
  std::string message;
  bool operator==(const SignInError&) const = default;
};

// The person the provider reports for the signed-in user.
struct SignInPerson {
  std::string identifier;
  std::string displayName;
  std::optional<std::string> imageUrl;
  bool operator==(const SignInPerson&) const = default;
};

using PersonResult = std::variant<SignInPerson, SignInError>;
// The identifiers of the people the user can see, in the provider's order.
using PeopleResult = std::variant<std::vector<std::string>, SignInError>;

class SignInClient {
 public:
  using Finished = std::function<void(const std::optional<SignInError>& error)>;

  virtual ~SignInClient() = default;

  // Where every sign-in, interactive or silent, reports its end.
  virtual void setFinishedHandler(Finished finished) = 0;
  // Starts an interactive sign-in: the authorization page is opened, the redirect finishes it.
  virtual void authenticate() = 0;
  // Starts a silent sign-in when a kept authorization allows one; true when it has started.
  virtual bool trySilentAuthentication() = 0;
  // The provider's redirect. False when the URL is not this client's or does not belong to the
  // authorization under way; otherwise the client takes it and `done` later says whether the
  // sign-in finished (the finished handler runs too).
  virtual bool handleURL(const std::string& url, std::function<void(bool finished)> done = {}) = 0;
  // Forgets the authorization, the kept one included.
  virtual void signOut() = 0;
  // The signed-in user's e-mail address, once the person has been looked up.
  virtual std::optional<std::string> userEmail() const = 0;

  // The signed-in user ("me").
  virtual void getPerson(std::function<void(PersonResult)> done) = 0;
  // The people visible to the signed-in user.
  virtual void listVisiblePeople(std::function<void(PeopleResult)> done) = 0;
};

}  // namespace zarn::platform
