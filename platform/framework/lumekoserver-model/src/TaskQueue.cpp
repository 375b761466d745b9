// The task queue's thread: runs tasks between the execution hooks.
#include "lumeko/server/QueuedAccessor.h"

#include <exception>
#include <future>
#include <stdexcept>

namespace lumeko::server {

TaskQueue::~TaskQueue() { stop(); }

void TaskQueue::registerExecutionHooks(BeforeHook before, AfterHook after) {
    std::lock_guard lock(mutex_);
    before_ = std::move(before);
    after_ = std::move(after);
}

void TaskQueue::start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
    thread_ = std::thread([this] { loop(); });
}

void TaskQueue::stop() {
    std::thread thread;
    std::deque<Task> discarded;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        stopping_ = true;
        thread = std::move(thread_);
        discarded.swap(tasks_);
    }
    wake_.notify_all();
    // Those who queued them are going away: what has not started is dropped (a waiting
    // workTask learns it from its broken promise). Outside the lock: a task may own anything.
    discarded.clear();
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();  // stopped from one of its own tasks: the loop ends after this task
    else
        thread.join();
    std::lock_guard lock(mutex_);
    running_ = false;
}

bool TaskQueue::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_ && !stopping_;
}

std::size_t TaskQueue::queued() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

bool TaskQueue::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (!running_ || stopping_) return false;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void TaskQueue::workTask(const Task& task) {
    bool onQueue = false;
    {
        std::lock_guard lock(mutex_);
        onQueue = running_ && thread_.get_id() == std::this_thread::get_id();
        if (!onQueue && (!running_ || stopping_)) throw std::runtime_error("task queue is not running");
    }
    if (onQueue) {  // already on the queue: run here rather than wait for ourselves
        task();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    // Only the task holds the promise: a task dropped unrun breaks it, and the wait ends.
    const bool queued = post([&task, done = std::move(done)] {
        try {
            task();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
            throw;
        }
    });
    if (!queued) throw std::runtime_error("task queue is not running");
    try {
        result.get();
    } catch (const std::future_error&) {
        throw std::runtime_error("task queue stopped before the task ran");
    }
}

void TaskQueue::loop() {
    for (;;) {
        Task task;
        BeforeHook before;
        AfterHook after;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (stopping_) return;  // what is left is dropped by stop
            task = std::move(tasks_.front());
            tasks_.pop_front();
            before = before_;
            after = after_;
        }
        if (before) before();
        bool succeeded = true;
        try {
            task();
        } catch (...) {
            succeeded = false;
        }
        if (after) after(succeeded);
    }
}

}  // namespace lumeko::server
