#include "ResolvedNames.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "EngineFixture.h"

// What an object keeps of the names it resolved must never send a write to
// another element than its name says: not when the caller's buffer names
// another element now, not when the identification is another one.

namespace {

const DpIdentifier kA(1, 1, 4, DP_CONFIG_ORIGINAL, DP_ATTR_VALUE);
const DpIdentifier kB(1, 1, 5, DP_CONFIG_ORIGINAL, DP_ATTR_VALUE);

// Two identifications, and the first again after a manager was made or went.
DpIdentification first;
DpIdentification second;
const IdentificationStamp kFirst{&first, 0};
const IdentificationStamp kSecond{&second, 0};
const IdentificationStamp kFirstLater{&first, 1};

TEST(ResolvedNames, FoundByAddressAndTextTogether) {
  ResolvedNames names;
  char buffer[16] = ".Int";
  const char* other = ".Int";  // the same text at another address
  EXPECT_EQ(names.find(buffer, kFirst), nullptr);
  names.keep(buffer, kA, kFirst);
  ASSERT_NE(names.find(buffer, kFirst), nullptr);
  EXPECT_EQ(names.find(buffer, kFirst)->id, kA);
  EXPECT_EQ(names.find(other, kFirst), nullptr);

  std::strcpy(buffer, ".UInt");
  EXPECT_EQ(names.find(buffer, kFirst), nullptr);
  names.keep(buffer, kB, kFirst);  // beside what the address held
  EXPECT_EQ(names.find(buffer, kFirst)->id, kB);
  std::strcpy(buffer, ".Int");
  ASSERT_NE(names.find(buffer, kFirst), nullptr);
  EXPECT_EQ(names.find(buffer, kFirst)->id, kA);
  EXPECT_EQ(names.size(), 2u);
}

// A caller that formats every name into one buffer: each text finds its
// own entry in any order, and a text the buffer never held when it was
// kept finds none, also where it begins or ends like a kept one.
TEST(ResolvedNames, ABufferReusedForManyNamesFindsEachNameAndNoOther) {
  ResolvedNames names;
  const std::string longText = ".Parameter.Readings.AGroupNameOfManyLetters.P";
  ASSERT_GT(longText.size(), ResolvedNames::kInlineText);
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i)  // past the first table sizes
    texts.push_back((i % 3 == 0 ? longText : std::string(".E")) + std::to_string(i));
  char buffer[64];
  for (size_t i = 0; i < texts.size(); ++i) {
    std::strcpy(buffer, texts[i].c_str());
    ASSERT_EQ(names.find(buffer, kFirst), nullptr) << texts[i];
    names.keep(buffer, DpIdentifier(1, 1, static_cast<uint32_t>(i)), kFirst);
  }
  EXPECT_EQ(names.size(), texts.size());
  const size_t n = texts.size();
  for (size_t step : {size_t{1}, size_t{7}, n - 1}) {  // in order, scattered, backwards
    for (size_t k = 0, i = 0; k < n; ++k, i = (i + step) % n) {
      std::strcpy(buffer, texts[i].c_str());
      const ResolvedNames::Kept* kept = names.find(buffer, kFirst);
      ASSERT_NE(kept, nullptr) << texts[i];
      EXPECT_EQ(kept->id.getElement(), i) << texts[i];
    }
  }
  for (const char* text : {".E", ".E1x", ".E100", ".F1", ".e1", "", ".Parameter.Readings"}) {
    std::strcpy(buffer, text);
    EXPECT_EQ(names.find(buffer, kFirst), nullptr) << text;
  }
  std::strcpy(buffer, (longText + "4").c_str());  // the fourth text is ".E4"
  EXPECT_EQ(names.find(buffer, kFirst), nullptr);
}

// Texts of every length up to kMaxText are kept, inline or apart; a longer
// one is neither kept nor looked for. Each text lies in a block of exactly
// its size, so a look past its terminator is an error under the sanitizers.
TEST(ResolvedNames, TextsAtTheLengthBoundsAreReadToTheirTerminatorOnly) {
  ResolvedNames names;
  const size_t lengths[] = {0,
                            1,
                            ResolvedNames::kInlineText - 1,
                            ResolvedNames::kInlineText,
                            ResolvedNames::kInlineText + 1,
                            ResolvedNames::kMaxText - 1,
                            ResolvedNames::kMaxText,
                            ResolvedNames::kMaxText + 1,
                            ResolvedNames::kMaxText + 40};
  std::vector<std::unique_ptr<char[]>> texts;
  for (size_t length : lengths) {
    texts.emplace_back(new char[length + 1]);
    std::memset(texts.back().get(), static_cast<int>('a' + texts.size()), length);
    texts.back()[length] = '\0';
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    const ResolvedNames::Kept* kept =
        names.keep(texts[i].get(), DpIdentifier(1, 1, static_cast<uint32_t>(i)), kFirst);
    EXPECT_EQ(kept != nullptr, lengths[i] <= ResolvedNames::kMaxText) << lengths[i];
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < texts.size(); ++i) {
      const ResolvedNames::Kept* kept = names.find(texts[i].get(), kFirst);
      if (lengths[i] > ResolvedNames::kMaxText) {
        EXPECT_EQ(kept, nullptr) << lengths[i];
        continue;
      }
      ASSERT_NE(kept, nullptr) << lengths[i];
      EXPECT_EQ(kept->id.getElement(), i);
      EXPECT_STREQ(kept->text(), texts[i].get());
    }
  }
  // One character shorter, in the same block: another text. The byte after
  // its new terminator is out of bounds now for the sanitizers.
  for (size_t i = 1; i < texts.size(); ++i) {
    texts[i][lengths[i] - 1] = '\0';
    ASAN_POISON_MEMORY_REGION(&texts[i][lengths[i]], 1);
    EXPECT_EQ(names.find(texts[i].get(), kFirst), nullptr) << lengths[i];
    ASAN_UNPOISON_MEMORY_REGION(&texts[i][lengths[i]], 1);
  }
}

// The entry after the last one found is tried first, and a text over the
// inline room lives apart from its entry: neither may find an entry for a
// text that reads otherwise now, in whatever order the texts come.
TEST(ResolvedNames, FindsInAnyOrderAndAcrossLongAndShortTexts) {
  ResolvedNames names;
  const std::string longText = ".Parameter.Readings.AGroupNameOfManyLetters.AParameter";
  ASSERT_GT(longText.size(), ResolvedNames::kInlineText);
  std::vector<std::vector<char>> buffers;
  for (const std::string& text : {std::string(".A"), longText, std::string(".C")}) {
    buffers.emplace_back(longText.size() + 1, '\0');
    std::memcpy(buffers.back().data(), text.c_str(), text.size() + 1);
  }
  for (size_t i = 0; i < buffers.size(); ++i)
    names.keep(buffers[i].data(), DpIdentifier(1, 1, static_cast<uint32_t>(i)), kFirst);
  const std::vector<size_t> orders[] = {{0, 1, 2, 0, 1, 2}, {2, 1, 0}, {1, 1, 2, 2, 0}};
  for (const auto& order : orders) {
    for (size_t i : order) {
      const ResolvedNames::Kept* kept = names.find(buffers[i].data(), kFirst);
      ASSERT_NE(kept, nullptr) << i;
      EXPECT_EQ(kept->id.getElement(), i);
    }
  }
  // A short text's buffer now reads long, the long one's short, each
  // found the step after its predecessor, where the guess stands on it:
  // neither is found.
  std::strcpy(buffers[2].data(), longText.c_str());
  ASSERT_NE(names.find(buffers[1].data(), kFirst), nullptr);
  EXPECT_EQ(names.find(buffers[2].data(), kFirst), nullptr);
  std::strcpy(buffers[1].data(), ".B");
  ASSERT_NE(names.find(buffers[0].data(), kFirst), nullptr);
  EXPECT_EQ(names.find(buffers[1].data(), kFirst), nullptr);
  names.keep(buffers[1].data(), kA, kFirst);
  names.keep(buffers[2].data(), kB, kFirst);
  for (size_t i : {1, 2}) {
    const ResolvedNames::Kept* kept = names.find(buffers[i].data(), kFirst);
    ASSERT_NE(kept, nullptr) << i;
    EXPECT_EQ(kept->id, i == 1 ? kA : kB);
    EXPECT_STREQ(kept->text(), buffers[i].data());
  }
  EXPECT_EQ(names.size(), 5u);  // the texts kept first stay beside them
}

// Nothing is found without entries, under the stamp an object starts with
// as under the one that dropped everything for a text too long to keep,
// nor for a null text, with entries or without.
TEST(ResolvedNames, NoEntriesAndNullTextsFindNothing) {
  ResolvedNames names;
  const char* a = ".A";
  // A null the compiler cannot see, as a setter's caller hands it over: a
  // literal one makes it warn of a strcmp on a path that the keys, never
  // null, rule out.
  const char* volatile none = nullptr;
  for (const IdentificationStamp& stamp : {IdentificationStamp{}, kFirst}) {
    EXPECT_EQ(names.find(a, stamp), nullptr);
    EXPECT_EQ(names.find(none, stamp), nullptr);
  }
  names.keep(a, kA, kFirst);
  const std::string tooLong(ResolvedNames::kMaxText + 1, 'x');
  EXPECT_EQ(names.keep(tooLong.c_str(), kB, kSecond), nullptr);
  EXPECT_EQ(names.size(), 0u);
  for (const char* text : {a, tooLong.c_str(), static_cast<const char*>(none)})
    EXPECT_EQ(names.find(text, kSecond), nullptr);
  names.keep(a, kB, kSecond);
  EXPECT_EQ(names.find(none, kSecond), nullptr);
  EXPECT_EQ(names.find(a, kSecond)->id, kB);
}

TEST(ResolvedNames, AnotherIdentificationDropsEverything) {
  ResolvedNames names;
  const char* a = ".A";
  const char* b = ".B";
  names.keep(a, kA, kFirst);
  EXPECT_EQ(names.find(a, kSecond), nullptr);
  names.keep(b, kB, kSecond);
  EXPECT_EQ(names.find(a, kSecond), nullptr);
  EXPECT_EQ(names.find(a, kFirst), nullptr);
  EXPECT_EQ(names.find(b, kSecond)->id, kB);
  EXPECT_EQ(names.size(), 1u);
}

// An identification at the address of one that is gone comes with another
// manager: the count of managers made and gone tells them apart.
TEST(ResolvedNames, AnotherManagerCountDropsEverything) {
  ResolvedNames names;
  const char* a = ".A";
  names.keep(a, kA, kFirst);
  EXPECT_EQ(names.find(a, kFirstLater), nullptr);
  names.keep(a, kB, kFirstLater);
  EXPECT_EQ(names.find(a, kFirst), nullptr);
  EXPECT_EQ(names.find(a, kFirstLater)->id, kB);
}

TEST(ResolvedNames, KeepsUpToItsBoundAndFindsEveryEntryAsItGrows) {
  ResolvedNames names;
  std::vector<std::string> texts;
  for (size_t i = 0; i < ResolvedNames::kMaxEntries + 10; ++i)
    texts.push_back(".E" + std::to_string(i));
  for (size_t i = 0; i < texts.size(); ++i)
    names.keep(texts[i].c_str(), DpIdentifier(1, 1, static_cast<uint32_t>(i)), kFirst);
  EXPECT_EQ(names.size(), ResolvedNames::kMaxEntries);
  for (size_t i = 0; i < texts.size(); ++i) {
    const ResolvedNames::Kept* kept = names.find(texts[i].c_str(), kFirst);
    if (i < ResolvedNames::kMaxEntries) {
      ASSERT_NE(kept, nullptr) << i;
      EXPECT_EQ(kept->id.getElement(), i);
    } else {
      EXPECT_EQ(kept, nullptr) << i;
    }
  }
}

class KeptNamesTest : public EngineFixture {};

int intAt(DpEngine& engine, const char* leaf) {
  std::unique_ptr<Variable> v = engine.get(leaf);
  return v != nullptr ? static_cast<IntegerVar&>(*v).getValue() : -1;
}

TEST_F(KeptNamesTest, ABufferThatNowNamesAnotherElementWritesThere) {
  DpObject object("W1", &manager());
  char element[16] = ".Int";
  ASSERT_EQ(object.setInt(element, 5), 1);
  ASSERT_EQ(object.setInt(element, 6), 1);
  std::strcpy(element, ".Char");
  ASSERT_EQ(object.setInt(element, 7), 1);
  EXPECT_EQ(intAt(engine(), "W1.Int"), 6);
  std::unique_ptr<Variable> c = engine().get("W1.Char");
  EXPECT_EQ(static_cast<CharVar&>(*c).getValue(), 7);

  std::strcpy(element, ".Nope");
  testing::internal::CaptureStdout();
  EXPECT_EQ(object.setInt(element, 8), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "dpSet: System1:W1.Nope:_original.._value Does Not Exist"),
            std::string::npos);
  std::strcpy(element, ".Int");
  ASSERT_EQ(object.setInt(element, 9), 1);
  EXPECT_EQ(intAt(engine(), "W1.Int"), 9);
}

// A kept identifier comes without its name; the batch and the failure line
// still see the full name.
TEST_F(KeptNamesTest, KeptWritesQueueAndFailUnderTheirFullName) {
  DpObject object("W1", &manager());
  ASSERT_EQ(object.setInt(".Int", 1), 1);
  manager().startMultiple();
  ASSERT_EQ(object.setInt(".Int", 2), 1);
  std::vector<PendingWrite*> entries = queued();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_STREQ(entries[0]->getItemName(), "System1:W1.Int:_original.._value");
  ASSERT_EQ(manager().dpSetMultiple(), 1);
  EXPECT_EQ(intAt(engine(), "W1.Int"), 2);

  engine().refuseWrites(5);
  testing::internal::CaptureStdout();
  EXPECT_EQ(object.setInt(".Int", 3), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "dpSet: System1:W1.Int:_original.._value returned PVSS_FALSE, Exiting..."),
            std::string::npos);
  EXPECT_EQ(exitFlag.load(), 1);
}

// The same name has another identifier on another engine: an object that
// wrote through the first must not reuse its identifier on the second.
TEST_F(KeptNamesTest, IdentifiersAreNotKeptAcrossIdentifications) {
  DpObject object("W1", &manager());
  ASSERT_EQ(object.setInt(".Int", 4), 1);
  EXPECT_EQ(intAt(engine(), "W1.Int"), 4);

  using N = DpTypeNode;
  DpEngine other("System1", 1);
  ASSERT_NE(other.defineType(
                N::structure("Other", {N::leaf("Pad", DPEL_TEXT), N::leaf("Int", DPEL_INT)})),
            0u);
  ASSERT_NE(other.createDatapoint("Before", "Other"), 0u);
  ASSERT_NE(other.createDatapoint("W1", "Other"), 0u);
  Manager::useLocalEngine(&other);
  {
    RecordingManager second(log_);
    ASSERT_EQ(second.connectToData(3, nullptr, 0), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(object.setInt(".Int", 11), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(intAt(other, "W1.Int"), 11);
  }
  Manager::useLocalEngine(&engine());
  EXPECT_EQ(object.setInt(".Int", 12), 1);
  EXPECT_EQ(intAt(engine(), "W1.Int"), 12);
}

// Every manager made and every one gone makes the identification at hand
// another one, also where it lies at the address of one that is gone: an
// identification comes with the manager that connected it.
TEST_F(KeptNamesTest, AManagerMadeOrGoneChangesTheStamp) {
  const IdentificationStamp before = IdentificationStamp::now();
  ASSERT_NE(before.identification, nullptr);
  IdentificationStamp during;
  {
    RecordingManager second(log_);
    during = IdentificationStamp::now();
    EXPECT_EQ(during.identification, nullptr);  // not connected
    EXPECT_NE(during.managerChanges, before.managerChanges);
  }
  const IdentificationStamp after = IdentificationStamp::now();
  EXPECT_EQ(after.identification, before.identification);
  EXPECT_NE(after.managerChanges, during.managerChanges);
  EXPECT_NE(after, before);
}

}  // namespace
