#pragma once

class DpMsgAnswer;

// Answer object of a dpGet or dpConnect request. The platform takes it over
// with the request, calls callBack() once when the answer has come, inside
// Manager::dispatch, and then destroys it through the virtual destructor.
// A refused request (result 0) destroys it at once, without a callback.
class WaitForAnswer {
 public:
  WaitForAnswer() = default;
  virtual ~WaitForAnswer() = default;
  WaitForAnswer(const WaitForAnswer&) = delete;
  WaitForAnswer& operator=(const WaitForAnswer&) = delete;
  virtual int isA() const { return 0; }
  // The answer is borrowed: valid during the call only.
  virtual void callBack(DpMsgAnswer& answer) = 0;
};
