// A task queue on a thread of its own: tasks run one after another between the
// registered execution hooks. QueuedAccessor<T> hands each task the owning object.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace lumeko::server {

class TaskQueue {
public:
    using Task = std::function<void()>;
    using BeforeHook = std::function<void()>;
    using AfterHook = std::function<void(bool succeeded)>;

    TaskQueue() = default;
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;
    virtual ~TaskQueue();

    void registerExecutionHooks(BeforeHook before, AfterHook after);
    // Starts the queue's thread; starting a running queue does nothing.
    void start();
    // Lets the running task finish, drops the tasks that have not started (their senders are
    // going away), then joins the thread; stopping a stopped queue does nothing.
    void stop();
    bool isRunning() const;
    // Tasks queued that have not started.
    std::size_t queued() const;

    // Queues a task; dropped (false) when the queue does not run.
    bool post(Task task);
    // Runs the task on the queue and returns after it ran; rethrows what it threw. On the
    // queue's own thread it runs at once. Throws std::runtime_error when the queue does not run
    // or stops before the task ran.
    void workTask(const Task& task);

private:
    void loop();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    BeforeHook before_;
    AfterHook after_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

template <class T>
class QueuedAccessor : public TaskQueue {
public:
    void work(const std::function<void(T&)>& task) {
        workTask([&] { task(static_cast<T&>(*this)); });
    }
    bool queue(std::function<void(T&)> task) {
        return post([this, task = std::move(task)] { task(static_cast<T&>(*this)); });
    }
};

}  // namespace lumeko::server
