#pragma once

// Identity of a manager process: type, number and replica.
class ManagerIdentifier {
 public:
  ManagerIdentifier(int type = 0, int number = 0, int replica = 0)
      : type_(type), number_(number), replica_(replica) {}
  int getManType() const { return type_; }
  int getManNum() const { return number_; }
  int getReplica() const { return replica_; }
  bool operator==(const ManagerIdentifier& o) const {
    return type_ == o.type_ && number_ == o.number_ && replica_ == o.replica_;
  }

 private:
  int type_;
  int number_;
  int replica_;
};

// Manager types.
enum : int {
  API_MAN = 8,      // API managers such as the ones built on ApiLib
  CLIENT_MAN = 99,  // a client that is no manager, such as dpctl
};
