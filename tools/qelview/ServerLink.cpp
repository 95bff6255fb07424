/*
 * Keeps a ViewHub fed from dpserver on a thread of its own. Each round of run() calls serveOnce,
 * which connects, loads the configuration, builds a ViewModel, fills it with the values the
 * subscription answered with, hands it to the hub and then passes changes on until the connection
 * is lost or stop_ is set. run() waits between rounds and reports failures.
 */
#include "ServerLink.h"

#include <chrono>
#include <ostream>

#include "DatapointSource.h"

namespace {

// Each wait for changes is bounded, so that stop() is noticed while
// nothing changes.
constexpr long long kWaitSliceUs = 100 * 1000;

}  // namespace

ServerLink::ServerLink(ViewHub& hub, std::string address, std::string token,
                       ManagerSettings settings, std::ostream& log)
    : hub_(hub),
      address_(std::move(address)),
      token_(std::move(token)),
      settings_(std::move(settings)),
      log_(log) {}

// The thread uses the members of this object, and destroying a std::thread that is still joinable
// ends the program, so it is joined first.
ServerLink::~ServerLink() {
  stop();
}

// Call it once: assigning to a thread that is still joinable ends the program, and stop_ is not
// set back, so a thread started after stop() would return at once.
void ServerLink::start() {
  thread_ = std::thread([this] { run(); });
}

void ServerLink::stop() {
  stop_ = true;
  if (thread_.joinable())
    thread_.join();
}

void ServerLink::run() {
  std::string lastError;
  while (!stop_) {
    std::string error;
    if (!serveOnce(error) && error != lastError) {
      // One line per kind of failure, not one per attempt.
      log_ << "qelview: cannot reach dpserver at " << address_ << ": " << error
           << "; trying again every " << kRetryMs << " ms" << std::endl;
      hub_.setLink(false, error);
    }
    lastError = error;
    // The wait is cut into steps of 50 ms, 20 of them for kRetryMs, so that stop() need not sit
    // out the whole pause.
    for (long long waited = 0; waited < kRetryMs && !stop_; waited += 50)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Returns true for a connection that came up, whether it was then lost or stopped; the loss is
// logged here, so run() does not report it again.
bool ServerLink::serveOnce(std::string& error) {
  std::unique_ptr<DpRemoteClient> client =
      DpRemoteClient::connect(address_, "qelview", token_, error);
  if (client == nullptr)
    return false;
  auto config = std::make_unique<Configuration>();
  {
    std::unique_ptr<DatapointSource> source = clientSource(*client);
    if (!loadConfiguration(*source, settings_, *config, error))
      return false;
  }
  std::vector<DpIdentifier> heartbeats;
  std::string ignored;  // a project without heartbeats shows none
  client->expandLeaves(kHeartbeatPattern, heartbeats, ignored);
  // Both are read now because the configuration moves into the model below.
  const std::string configName = config->configName;
  const bool exists = config->exists();
  auto model = std::make_unique<ViewModel>(std::move(config), client->identification(),
                                           std::move(heartbeats));
  std::vector<std::unique_ptr<Variable>> values;
  if (!client->watch(model->watchedIds(), kAnswerTimeoutUs, error, &values))
    return false;
  // values[i] answers watchedIds()[i]. The time 0 marks a value held from before the view started,
  // which the model tells apart from a change it has seen.
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] != nullptr)
      model->apply(model->watchedIds()[i], std::move(values[i]), 0);
  }
  log_ << "qelview: connected to " << address_ << ": " << configName
       << (exists ? "" : " (no such datapoint)") << ", " << model->instanceCount()
       << " instance(s), " << model->watchedIds().size() << " element(s) watched" << std::endl;
  // The model goes in after its first values, so pages do not get an empty state first.
  hub_.setModel(std::move(model));
  hub_.setLink(true, address_);

  std::vector<DpRemoteClient::Change> changes;
  while (!stop_) {
    changes.clear();
    const bool open = client->waitChanges(kWaitSliceUs, changes);
    // Applied before open is looked at, so changes that came with the loss still reach the pages.
    hub_.apply(changes);
    if (!open) {
      error = "connection to dpserver lost: " + client->lostReason();
      log_ << "qelview: " << error << "; connecting again" << std::endl;
      hub_.setLink(false, error);
      return true;
    }
  }
  return true;
}
