/*
 * Both classes keep closures in a mutex-guarded deque and run them with the mutex released, so a
 * task may queue further work without deadlocking. Post wakes the loop, whose callback drains a
 * whole batch in RunPending; Worker takes one closure at a time on its own thread.
 */
#include "indi/loop_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <indidevapi.h>

namespace indi_focuser {

LoopQueue::LoopQueue() {
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

LoopQueue::~LoopQueue() {
  if (callbackId_ >= 0) IERmCallback(callbackId_);
  close(fd_);
}

void LoopQueue::Attach() {
  if (callbackId_ < 0) callbackId_ = IEAddCallback(fd_, &LoopQueue::OnReadable, this);
}

void LoopQueue::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  const uint64_t one = 1;
  // The counter only saturates after 2^64 - 2 unread posts; a failed write
  // then still leaves the fd readable.
  ssize_t written = write(fd_, &one, sizeof one);
  (void)written;
}

void LoopQueue::RunPending() {
  uint64_t count = 0;
  // Clearing the counter must precede the swap: a post landing between them costs at most an empty
  // later pass, while the reverse order could swallow its wake-up. Three posts before a pass need
  // one read.
  ssize_t got = read(fd_, &count, sizeof count);
  (void)got;
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(tasks_);
  }
  for (auto& task : batch) task();
}

void LoopQueue::OnReadable(int, void* self) {
  static_cast<LoopQueue*>(self)->RunPending();
}

// thread_ is declared last, so the mutex, queue and flag exist before Loop uses them.
Worker::Worker() : thread_([this] { Loop(); }) {}

Worker::~Worker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    tasks_.clear();
  }
  wake_.notify_one();
  thread_.join();
}

void Worker::Run(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void Worker::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (stopping_) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace indi_focuser
