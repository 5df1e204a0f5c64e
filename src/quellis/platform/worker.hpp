#pragma once
// One job at a time on a thread of its own, handed over and taken back at one point, so that a thread which must
// keep its pace (the control cycle) never waits on a job that may (requests to outside services).
//
//   Worker worker;
//   worker.start([run](std::stop_token stop) { run->run(stop); });
//   ... once per cycle: if (worker.ready()) worker.take();   // rethrows what the job threw
//   worker.stop(5.0);                                         // asks the job to stop, waits for it at most 5 s
//
// Between start and take (or stop) what the job works on is the job's: the starting thread touches it again only
// after take() or a stop() that saw the job end, which wait for the job's thread, so everything the job wrote is seen
// then. The job gets a stop token; stop() asks it to stop and waits, so a job should end at once when asked (an HTTP
// request given the token does). A job that does not end within the stop's bound (a read that hangs) is abandoned:
// its thread goes on alone and the Worker is free for the next job. Such a job must own what it works on (hold it by
// shared_ptr in its captures); it never touches the Worker again.
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

namespace quellis {

class Worker {
public:
    using Job = std::function<void(std::stop_token)>;

    Worker() = default;
    // Stops a job that is still running, waiting for it without a bound.
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Starts `job` on a new thread. PreconditionError while a job was started and not taken back.
    void start(Job job);
    // A job was started and not yet taken back (or stopped).
    bool busy() const { return _thread.joinable(); }
    // The started job has ended and waits to be taken back.
    bool ready() const;
    // Waits until the started job has ended; returns at once without one.
    void wait() const;
    // Takes the ended job back: waits for its thread and rethrows what the job threw. PreconditionError unless
    // ready().
    void take();
    // Asks the job to stop, waits for its thread and forgets how it ended. Nothing without a job.
    void stop() noexcept;
    // Asks the job to stop and waits for it at most `within_s` seconds of the process clock: true when it ended (how
    // is forgotten) or there was none; false when it did not, and was abandoned. Under a clock that does not run in
    // real time (tests), it waits for the job as stop() does.
    bool stop(double within_s) noexcept;

    // A job of any Worker of the process was abandoned: its thread may still run.
    static bool any_abandoned();

private:
    // What the job's thread shares with the Worker; the thread keeps it alive beyond an abandoned job's Worker.
    struct Outcome;
    std::jthread _thread;
    std::shared_ptr<Outcome> _outcome;
};

} // namespace quellis
