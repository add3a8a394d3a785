// The signed-in person (`currentPerson`): who the user is towards the web service and the relay
// server. Its identifier is the player identifier everywhere: the device's relay identifier, the
// "playerId" of the web actions and the owner's identity in a hosted world.
//
// The sign-in flow (account/sign_in.h) holds the one instance: it sets the person after the
// people lookup, fills the nickname from the web service and clears it all on sign-out; the
// nickname change replaces the nickname. Everybody else reads it, on the main queue only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarn::account {

// The picture the pages show for a person who has none of their own.
inline constexpr std::string_view kBlankImageUrl = "img/blankgplus.png";

struct Person {
  std::string identifier;
  std::string displayName;
  std::optional<std::string> imageUrl;
  // Kept by the web service; the sign-in provider never fills it.
  std::optional<std::string> nickname;

  bool operator==(const Person&) const = default;
};

// The person's image URL, or the blank picture when there is none.
inline std::string imageUrlOrBlank(const Person& person) {
  return person.imageUrl ? *person.imageUrl : std::string(kBlankImageUrl);
}

// Somebody is signed in: a person with a non-empty identifier.
inline bool isSignedIn(const std::optional<Person>& person) {
  return person && !person->identifier.empty();
}

// The identifier of the signed-in person, or nothing while nobody is signed in.
inline std::optional<std::string> signedInIdentifier(const std::optional<Person>& person) {
  if (!isSignedIn(person)) return std::nullopt;
  return person->identifier;
}

// Read access for the parts that only look at the signed-in person (friends, push, hosting).
class CurrentPersonSource {
 public:
  virtual ~CurrentPersonSource() = default;
  // The signed-in person, or nothing.
  virtual const std::optional<Person>& currentPerson() const = 0;
};

}  // namespace zarn::account
