#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>

#include "ConfigParts.h"
#include "DpObject.h"
#include "FullName.h"
#include "LogStamp.h"
#include "Manager.h"
#include "NameTooLong.h"
#include "RuvLock.h"

namespace {

// A refused write is tried again at once; after this many refusals the
// value is given up and the process asked to stop.
constexpr int kMaxWriteAttempts = 5;
// How much of a refused long name the log shows.
constexpr size_t kLoggedNamePrefix = 64;

}  // namespace

void logNameTooLong(const char* operation, const char* name) {
  printTimeStamp();
  std::cout << operation << ": "
            << std::string(name, std::min(std::strlen(name), kLoggedNamePrefix))
            << "... name too long" << std::endl;
}

int DpObject::dpSet(const char* name, const Variable& value) {
  RuvLockGuard lock;
  if (name == nullptr) {
    name = "";
  }
  if (std::strlen(name) > static_cast<size_t>(kMaxFullName)) {
    logNameTooLong("dpSet", name);
    return 0;
  }
  DpIdentifier id;
  if ((manager_ != nullptr ? resolveWriteName(*manager_, name, id) : Manager::getId(name, id)) ==
      0) {
    printTimeStamp();
    std::cout << "dpSet: " << name << " Does Not Exist" << std::endl;
    return 0;
  }
  return writeResolved(id, name, nullptr, value);
}

int DpObject::writeResolved(const DpIdentifier& id, const char* name, const char* element,
                            const Variable& value, int attemptsMade) {
  // Only a kept identifier comes without its name, and only names that fit
  // were kept.
  char composed[kMaxFullName + 1];
  auto fullName = [&]() -> const char* {
    if (name == nullptr) {
      FullName::join(composed, dpName_, element, kOriginalValue);
      name = composed;
    }
    return name;
  };
  if (manager_ != nullptr && manager_->isBatchOpen()) {
    return manager_->queueSet(id, value, fullName());
  }

  // A caller that made attempts of its own passes only when they were
  // refused: the last of them gave 0.
  int result = 0;
  for (int attempt = attemptsMade; attempt < kMaxWriteAttempts; ++attempt) {
    if (attempt > 0 && manager_ != nullptr)
      ++manager_->writeRetries_;
    result = Manager::dpSet(id, value, Manager::eventId);
    if (result == 1) {
      return result;
    }
  }
  if (manager_ != nullptr)
    ++manager_->refusedWrites_;
  printTimeStamp();
  std::cout << "dpSet: " << fullName() << " returned PVSS_FALSE, Exiting..." << std::endl;
  exitFlag = 1;
  return result;
}

int DpObject::dpSetMultipleAttributes(const DpIdValueList& list) {
  RuvLockGuard lock;
  int result = Manager::dpSet(list, Manager::eventId);
  if (result != 1) {
    if (manager_ != nullptr)
      ++manager_->refusedWrites_;
    printTimeStamp();
    std::cout << "dpSetMultipleAttributes: "
              << "returned PVSS_FALSE, Exiting..." << std::endl;
    std::cout << "Setting Attributes: " << list.getNumberOfItems() << std::endl;
    exitFlag = 1;
  }
  return result;
}
