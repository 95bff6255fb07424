#pragma once

// A datapoint engine in this process with one manager on it, for the
// handler's tests and benchmarks: datapoint types built from element paths,
// the manager connected as far as running, dispatch passes on demand, and a
// teardown that releases every object the handler keeps for the process's
// life, so that LeakSanitizer sees nothing left over.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ApiManager.h"
#include "DpEngine.h"
#include "DpObject.h"
#include "ElementItem.h"
#include "LogStamp.h"
#include "Manager.h"
#include "QELConfig.h"
#include "QELHandler.h"
#include "ReceptionDp.h"
#include "RegisterDecoder.h"
#include "Resources.h"

namespace qeltest {

using LeafList = std::vector<std::pair<std::string, DpElementType>>;

// A type whose leaves are the given dotted paths, with the structures on
// the way created in first-use order.
inline DpTypeNode typeFromLeaves(const std::string& name, const LeafList& leaves) {
  DpTypeNode root = DpTypeNode::structure(name, {});
  for (const auto& leaf : leaves) {
    DpTypeNode* node = &root;
    std::string rest = leaf.first;
    for (size_t dot = rest.find('.'); dot != std::string::npos; dot = rest.find('.')) {
      const std::string level = rest.substr(0, dot);
      rest = rest.substr(dot + 1);
      DpTypeNode* child = nullptr;
      for (auto& c : node->children) {
        if (c.name == level) {
          child = &c;
        }
      }
      if (child == nullptr) {
        node->children.push_back(DpTypeNode::structure(level, {}));
        child = &node->children.back();
      }
      node = child;
    }
    node->children.push_back(DpTypeNode::leaf(rest, leaf.second));
  }
  return root;
}

// The elements an instance datapoint needs for the receiver, plus `extra`.
inline LeafList instanceLeaves(const LeafList& extra) {
  LeafList leaves = {
      {"Action.UpdateRegisters.Data", DPEL_DYN_UINT},
      {"Action.UpdateSubscribedRegisters.Data", DPEL_DYN_UINT},
      {"State.WriteError", DPEL_BOOL},
  };
  leaves.insert(leaves.end(), extra.begin(), extra.end());
  return leaves;
}

inline std::unique_ptr<DynVar> textList(const std::vector<std::string>& texts) {
  auto list = std::make_unique<DynVar>(TEXT_VAR);
  for (const auto& t : texts) {
    list->append(TextVar(t.c_str()));
  }
  return list;
}

inline std::unique_ptr<DynVar> uintList(const std::vector<unsigned int>& values) {
  auto list = std::make_unique<DynVar>(UINTEGER_VAR);
  for (unsigned int v : values) {
    list->append(UIntegerVar(v));
  }
  return list;
}

// The current value of a leaf converted to `V`'s kind; a default `V` when
// the leaf does not exist.
template <class V>
auto valueOf(const DpEngine& engine, const std::string& name) {
  V probe;
  std::unique_ptr<Variable> current = engine.get(name.c_str());
  if (current == nullptr) {
    return probe.getValue();
  }
  std::unique_ptr<Variable> converted(current->convert(probe.isA()));
  return converted != nullptr ? static_cast<V&>(*converted).getValue() : probe.getValue();
}

// A configuration datapoint `configDp` whose leaves are `leaves` (dotted
// paths below the datapoint, such as "X.Q1.R005"), each a text list.
inline void defineConfig(DpEngine& engine, const std::string& configDp,
                         const std::vector<std::string>& leaves) {
  LeafList list;
  for (const auto& leaf : leaves) {
    list.emplace_back(leaf, DPEL_DYN_TEXT);
  }
  engine.defineType(typeFromLeaves(configDp + "Type", list));
  engine.createDatapoint(configDp, configDp + "Type");
}

// Instance datapoints for the ids `first` to `last` of `configDp`, each with
// the receiver's elements and `extra`.
inline void defineInstances(DpEngine& engine, const std::string& configDp, int first, int last,
                            const LeafList& extra) {
  const std::string type = configDp + "Instance";
  engine.defineType(typeFromLeaves(type, instanceLeaves(extra)));
  for (int id = first; id <= last; ++id) {
    engine.createDatapoint(QELConfig::instanceDpName(configDp.c_str(), id), type);
  }
}

inline void setRecords(DpEngine& engine, const std::string& leaf,
                       const std::vector<std::string>& records) {
  engine.set(leaf.c_str(), *textList(records));
}

// Every handler object that records of `manager`'s subscription table name
// as owner, plus `extra`; then destroys the records and those objects.
inline void releaseHandlerObjects(ApiManager& manager, std::set<DpObject*> extra = {}) {
  std::vector<ElementItem*> items;
  NamedItemTable& table = manager.getSubscriptionTable();
  for (NamedItem* n = table.first(); n != nullptr; n = table.next()) {
    items.push_back(static_cast<ElementItem*>(n));
  }
  for (ElementItem* item : items) {
    extra.insert(item->getOwner());
  }
  for (ElementItem* item : items) {
    delete item;  // unregisters itself
  }
  for (DpObject* owner : extra) {
    delete owner;
  }
}

// The loader and everything it created.
inline std::set<DpObject*> loaderObjects(QELConfig* config) {
  std::set<DpObject*> objects;
  if (config == nullptr) {
    return objects;
  }
  objects.insert(config);
  for (int i = 0; i < config->getDecoderCount(); ++i) {
    objects.insert(config->getDecoder(i));
  }
  for (int i = 0; i < config->getReceiverCount(); ++i) {
    objects.insert(config->getReceiver(i));
  }
  return objects;
}

// The full names under which `owner` has subscribed, with repeats.
inline std::multiset<std::string> subscriptionsOf(ApiManager& manager, const DpObject* owner) {
  std::multiset<std::string> names;
  NamedItemTable& table = manager.getSubscriptionTable();
  for (NamedItem* n = table.first(); n != nullptr; n = table.next()) {
    auto* item = static_cast<ElementItem*>(n);
    if (item->getOwner() == owner) {
      names.insert(item->getConnectedName());
    }
  }
  return names;
}

// How often `word` occurs in `text`.
inline int occurrences(const std::string& text, const std::string& word) {
  int n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    ++n;
  }
  return n;
}

// What `action` writes to std::cout, kept off the console.
inline std::string coutOf(const std::function<void()>& action) {
  std::ostringstream sink;
  std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
  action();
  std::cout.rdbuf(saved);
  return sink.str();
}

// Back to the process state of a fresh start.
inline void resetProcessState() {
  exitFlag = 0;
  managerNumber = 0;
  heartbeatEnabled = 1;
  lastBeat = 0;
  beatCount = 0;
  setTimeSource(nullptr);
  Manager::setDispatchObserver(nullptr);
  Manager::setExitHandler(nullptr);
  Resources::reset();
}

// An engine and, once start() has run, one manager connected to it in the
// running state. Define types and datapoints before start().
class Sandbox {
 public:
  Sandbox() {
    resetProcessState();
    // An in-process test never means to end the process: make it loud.
    Manager::setExitHandler([](int code) {
      std::fprintf(stderr, "unexpected end of the process (status %d) inside a test\n", code);
      std::abort();
    });
  }
  ~Sandbox() {
    if (manager_ != nullptr) {
      std::set<DpObject*> objects = std::move(adopted_);
      if (auto* handler = dynamic_cast<QELHandler*>(manager_.get())) {
        std::set<DpObject*> loader = loaderObjects(handler->getConfig());
        objects.insert(loader.begin(), loader.end());
      }
      releaseHandlerObjects(*manager_, std::move(objects));
      manager_.reset();
    }
    Manager::useLocalEngine(nullptr);
    resetProcessState();
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  DpEngine& engine() { return engine_; }
  ApiManager& manager() { return *manager_; }

  void define(const std::string& type, const LeafList& leaves) {
    engine_.defineType(typeFromLeaves(type, leaves));
  }
  void create(const std::string& dp, const std::string& type) { engine_.createDatapoint(dp, type); }

  // Builds the manager on this engine and connects it as far as running.
  template <class M = ApiManager, class... Args>
  M& start(Args&&... args) {
    Manager::useLocalEngine(&engine_);
    auto* manager = new M(std::forward<Args>(args)...);
    manager_.reset(manager);
    manager_->connectToData(3, nullptr, 0);
    manager_->connectToEvent(0);
    return *manager;
  }

  // The handler built without run() and taken through its start hook; the
  // hook's console output goes to `output`, when given, instead of the
  // console.
  QELHandler& startHandler(const char* configName, const char* firstIdText, const char* lastIdText,
                           std::string* output = nullptr) {
    QELHandler& handler =
        start<QELHandler>(configName, firstIdText, lastIdText, QELHandler::NoRun{});
    const std::string out = coutOf([&] { handler.onStart(); });
    if (output != nullptr) {
      *output = out;
    }
    return handler;
  }

  // Destroyed at teardown, after the subscription records.
  template <class T>
  T* adopt(T* object) {
    adopted_.insert(object);
    return object;
  }

  void pump(int passes = 1) {
    for (int i = 0; i < passes; ++i) {
      long sec = 0;
      long usec = 0;
      manager_->dispatch(sec, usec);
    }
  }

  // Dispatches until `done` holds; false when it did not within `maxPasses`.
  bool pumpUntil(const std::function<bool()>& done, int maxPasses = 100000) {
    for (int i = 0; i < maxPasses; ++i) {
      if (done()) {
        return true;
      }
      pump();
    }
    return done();
  }

 private:
  DpEngine engine_;
  std::unique_ptr<ApiManager> manager_;
  std::set<DpObject*> adopted_;
};

}  // namespace qeltest
