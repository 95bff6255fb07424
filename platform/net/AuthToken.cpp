#include "AuthToken.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool readAuthTokenFile(const std::string& path, std::string& token, std::string& error) {
  const std::string what = "token file " + path;
  // O_NOFOLLOW: a link would make the owner and mode checks below about
  // the link's target, which another user may have chosen.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot open " + what + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = "cannot inspect " + what + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = what + " is not a regular file";
    close(fd);
    return false;
  }
  if (st.st_uid != geteuid()) {
    error = what + " is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
            std::to_string(geteuid()) + ")";
    close(fd);
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%03o", static_cast<unsigned>(st.st_mode & 0777));
    error = what + " has mode " + mode + ": other users may read it; make it 0600 (chmod 600 " +
            path + ")";
    close(fd);
    return false;
  }
  std::string content;
  char buf[1024];
  while (true) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      error = "cannot read " + what + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0)
      break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > kMaxAuthTokenLength + 2) {
      error = what + " holds more than " + std::to_string(kMaxAuthTokenLength) + " bytes";
      close(fd);
      return false;
    }
  }
  close(fd);
  if (!content.empty() && content.back() == '\n') {
    content.pop_back();
    if (!content.empty() && content.back() == '\r')
      content.pop_back();
  }
  if (content.size() < kMinAuthTokenLength) {
    // The length of a short token is not said either: it is part of the secret.
    error = what + (content.empty() ? " is empty" : " holds too short a token") +
            ": a token needs at least " + std::to_string(kMinAuthTokenLength) +
            " bytes; make one with: (umask 077; head -c 32 /dev/urandom | base64 > " + path + ")";
    return false;
  }
  if (content.size() > kMaxAuthTokenLength) {
    error = what + " holds more than " + std::to_string(kMaxAuthTokenLength) + " bytes";
    return false;
  }
  token = content;
  return true;
}

bool authTokensEqual(const std::string& expected, const std::string& given) {
  // Every byte of the expected token is looked at, whatever the given one
  // holds; the differences are gathered, not acted on one by one.
  unsigned int diff = expected.size() == given.size() ? 0u : 1u;
  const size_t givenSize = given.size();
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < givenSize ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(expected[i]) ^ g;
  }
  return diff == 0;
}
