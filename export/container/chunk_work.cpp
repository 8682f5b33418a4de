#include "export/container/chunk_work.h"

#include <algorithm>
#include <utility>

namespace wfx::container {

void WorkQueue::post(std::shared_ptr<Task> task) {
  const std::lock_guard lock(mutex_);
  task->state_ = Task::State::queued;
  queued_.push_back(std::move(task));
  queued_count_.store(queued_.size(), std::memory_order_relaxed);
}

void WorkQueue::help() {
  // A task queued just after this look waits for the next event's look,
  // or for the committing thread.
  if (queued_count_.load(std::memory_order_relaxed) == 0) return;
  std::unique_lock lock(mutex_);
  while (!queued_.empty() && !(queued_.front()->writes_ && writing_)) {
    const std::shared_ptr<Task> task = std::move(queued_.front());
    queued_.pop_front();
    run(lock, *task);
  }
}

void WorkQueue::wait(Task& task) {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] {
    return task.state_ != Task::State::running && !(task.state_ == Task::State::queued && task.writes_ && writing_);
  });
  if (task.state_ != Task::State::queued) return;
  // Nobody took it: run here. The queue's reference goes with it.
  const auto it = std::find_if(queued_.begin(), queued_.end(), [&](const auto& t) { return t.get() == &task; });
  const std::shared_ptr<Task> keep = std::move(*it);
  queued_.erase(it);
  run(lock, task);
}

void WorkQueue::run(std::unique_lock<std::mutex>& lock, Task& task) {
  queued_count_.store(queued_.size(), std::memory_order_relaxed);
  task.state_ = Task::State::running;
  if (task.writes_) writing_ = true;
  lock.unlock();
  task.run();
  lock.lock();
  if (task.writes_) writing_ = false;
  task.state_ = Task::State::done;
  done_.notify_all();
}

bool WorkQueue::done(Task& task) {
  const std::lock_guard lock(mutex_);
  return task.state_ == Task::State::done || task.state_ == Task::State::idle;
}

void WorkQueue::withdraw(Task& task) {
  std::unique_lock lock(mutex_);
  if (task.state_ == Task::State::queued) {
    queued_.erase(std::find_if(queued_.begin(), queued_.end(), [&](const auto& t) { return t.get() == &task; }));
    queued_count_.store(queued_.size(), std::memory_order_relaxed);
    task.state_ = Task::State::idle;
    return;
  }
  done_.wait(lock, [&] { return task.state_ != Task::State::running; });
}

}  // namespace wfx::container
