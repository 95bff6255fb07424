#include "Resources.h"

#include <cstdio>
#include <cstring>

#include "Manager.h"
#include "net/AuthToken.h"
#include "net/ServerAddress.h"

namespace {

constexpr int kDefaultManagerNumber = 1;
constexpr int kMaxManagerNumber = 255;  // the platform numbers managers of one type in a byte

int managerNumber = kDefaultManagerNumber;
bool eventAddressGiven = false;
std::string eventAddress;
std::string authToken;

// The statuses of a manager that does not start: a command line that cannot
// be read is a usage error, as for every program here; a token file that
// cannot be read is a failure.
constexpr int kStatusFailed = 1;
constexpr int kStatusUsage = 2;

// The program's name as its error lines begin with it: argv[0] without its
// directory. Set at the start of init and used only inside it.
const char* programName = "";

[[noreturn]] void badOption(const char* option, const char* value, const char* why,
                            int status = kStatusUsage) {
  std::fprintf(stderr, "%s: bad value \"%s\" of %s: %s\n", programName,
               value != nullptr ? value : "", option, why);
  Manager::exit(status);
}

// A manager number: decimal digits only, 0 to kMaxManagerNumber.
bool parseManagerNumber(const char* text, int& number) {
  if (text == nullptr || *text == '\0')
    return false;
  long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9')
      return false;
    value = value * 10 + (*p - '0');
    if (value > kMaxManagerNumber)
      return false;
  }
  number = static_cast<int>(value);
  return true;
}

}  // namespace

void Resources::init(int& argc, char** argv) {
  if (argv == nullptr || argc <= 0)
    return;
  const char* slash = argv[0] != nullptr ? std::strrchr(argv[0], '/') : nullptr;
  programName = slash != nullptr ? slash + 1 : (argv[0] != nullptr ? argv[0] : "");
  int out = 1;
  for (int in = 1; in < argc; ++in) {
    const char* arg = argv[in];
    if (std::strcmp(arg, "-num") == 0) {
      const char* value = in + 1 < argc ? argv[in + 1] : nullptr;
      if (value == nullptr)
        badOption("-num", value, "a manager number is missing");
      if (!parseManagerNumber(value, managerNumber)) {
        badOption("-num", value, "expected a manager number from 0 to 255");
      }
      ++in;
    } else if (std::strcmp(arg, "-event") == 0) {
      const char* value = in + 1 < argc ? argv[in + 1] : nullptr;
      if (value == nullptr || *value == '\0')
        badOption("-event", value, "an address is missing");
      // A malformed address never starts to answer: trying it again every
      // second would only hide the mistake.
      ServerAddress address;
      std::string error;
      if (!ServerAddress::parse(value, address, error))
        badOption("-event", value, error.c_str());
      eventAddress = value;
      eventAddressGiven = true;
      ++in;
    } else if (std::strcmp(arg, "-token_file") == 0) {
      const char* value = in + 1 < argc ? argv[in + 1] : nullptr;
      if (value == nullptr || *value == '\0')
        badOption("-token_file", value, "a file name is missing");
      std::string error;
      if (!readAuthTokenFile(value, authToken, error))
        badOption("-token_file", value, error.c_str(), kStatusFailed);
      ++in;
    } else {
      argv[out++] = argv[in];
    }
  }
  for (int i = out; i < argc; ++i)
    argv[i] = nullptr;
  argc = out;
}

int Resources::getManNum() {
  return managerNumber;
}

const std::string& Resources::getEventAddress() {
  if (!eventAddressGiven)
    eventAddress = defaultServerAddress();
  return eventAddress;
}

const std::string& Resources::getAuthToken() {
  return authToken;
}

void Resources::reset() {
  managerNumber = kDefaultManagerNumber;
  authToken.clear();
  eventAddressGiven = false;
  eventAddress.clear();
}
