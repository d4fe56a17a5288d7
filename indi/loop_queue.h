// LoopQueue: hands work from any thread to INDI's event loop.
//
// The device calls its listeners on its own threads, but INDI's property
// structures belong to the event loop. Post() queues a closure and wakes the
// loop through an eventfd registered with the loop's own callback mechanism;
// the loop then runs the closures in the order they were posted.
//
// Worker: one thread for the device calls that may wait for the line, so the
// loop never does.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace indi_focuser {

class LoopQueue {
 public:
  LoopQueue();
  ~LoopQueue();
  LoopQueue(const LoopQueue&) = delete;
  LoopQueue& operator=(const LoopQueue&) = delete;

  // Registers the eventfd with the INDI event loop; call once, on the loop.
  void Attach();
  // Any thread.
  void Post(std::function<void()> task);
  // Runs what is queued now; the loop calls it when the eventfd fires, and
  // tests without a loop may call it directly.
  void RunPending();
  int Fd() const { return fd_; }

 private:
  static void OnReadable(int fd, void* self);

  int fd_ = -1;
  int callbackId_ = -1;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

class Worker {
 public:
  Worker();
  // Finishes the task in hand, drops the rest, joins.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Run(std::function<void()> task);

 private:
  void Loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace indi_focuser
