// echo_manager: a manager process of its own, built on ApiLib alone. It
// subscribes to Echo_1.input and writes twice each value to Echo_1.output;
// SIGTERM or SIGINT end it after the pass under way. Start it like any
// manager: echo_manager -num 2 -event unix:/path/to/dpserver.sock
#include <apilib/ApiManager.h>
#include <apilib/DpObject.h>
#include <apilib/LogStamp.h>
#include <apilib/Resources.h>

#include <iostream>

// One object per datapoint; every value it subscribed to reaches onValue.
class EchoDp : public DpObject {
 public:
  EchoDp(const char* dp, ApiManager* manager) : DpObject(dp, manager) {}

  void onValue(ElementItem* item) override {
    // The value is borrowed from the message that carries it: read it now.
    int input = static_cast<int>(item->getUInt());
    printTimeStamp();
    std::cout << "input " << input << ", output " << 2 * input << std::endl;
    setInt(".output", 2 * input);
  }
};

class EchoManager : public ApiManager {
 public:
  EchoManager() { run(); }  // run() never returns: the process ends in it

  void onStart() override {
    echo_ = new EchoDp("Echo_1", this);  // lives as long as the process
    if (echo_->getDpName()[0] == '\0') {
      std::cout << " Echo_1 does not exist" << std::endl;
      requestExit();
      return;
    }
    echo_->dpConnect(".input");  // the current value, then every change
    printTimeStamp();
    std::cout << "echo_manager: " << echo_->getDpName() << ".input -> .output" << std::endl;
  }

  void onExit() override {
    printTimeStamp();
    std::cout << "echo_manager: exiting" << std::endl;
  }

 private:
  EchoDp* echo_ = nullptr;
};

int main(int argc, char** argv) {
  Resources::init(argc, argv);  // the platform's options: -num, -event
  new EchoManager;
}
