#include "harness/explorer.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace explorer
{

const char *to_string(Cut cut)
{
    switch (cut) {
    case Cut::Preemptions:
        return "the preemption bound";
    case Cut::Runs:
        return "the number of PCT runs";
    case Cut::MaxSchedules:
        return "the limit on schedules";
    case Cut::TimedOut:
        return "a run that timed out";
    case Cut::Endless:
        return "a run that went on without end";
    case Cut::Unseen:
        return "what the scheduler did not see";
    case Cut::Mismatch:
        return "a schedule that did not fit a second run";
    case Cut::Replay:
        return "a replay of one schedule";
    case Cut::Stopped:
        return "a stop request";
    case Cut::Found:
        return "finding what it looked for";
    }
    return "?";
}

// A run of a program that the scheduler did not drive, or whose settings
// the probe refused, is a failure of the tool, not an outcome.
void check(const schedule::Run &run)
{
    if (run.refused)
        throw std::runtime_error("the probe refused the run's settings: " +
                                 run.outcome.err.substr(0, run.outcome.err.find('\n')));
    if (run.stopped())
        return;
    if (run.events.empty() || run.events.front().event != "begin" ||
        run.events.front().field("clock") != "virtual")
        throw std::runtime_error("the program did not run under the probe's scheduler (a program linked "
                                 "statically ignores the preloaded probe)");
}

bool note_run(const schedule::Run &run, std::set<Cut> &cuts)
{
    if (run.mismatched()) {
        cuts.insert(Cut::Mismatch);
        return false;
    }
    if (run.endless) {
        cuts.insert(Cut::Endless);
        return false;
    }
    if (run.outcome.timed_out)
        cuts.insert(Cut::TimedOut);
    if (!run.unseen.empty())
        cuts.insert(Cut::Unseen);
    return true;
}

namespace
{

// What a run's choices give the search next: the plans to try, and what
// was left out. Called under the engine's lock.
using Expand = std::function<void(const schedule::Plan &, const schedule::Run &,
                                  std::vector<schedule::Plan> &, std::set<Cut> &, long &left_out)>;

// A work stack shared by parallel workers: each takes the plan on top,
// runs it, reports it and pushes what it gives next, until the stack is
// empty and no run is under way, or the search is cut.
class Engine
{
  public:
    Engine(const Runner &run, const Visit &visit, const Control &control, Expand expand)
        : run_(run), visit_(visit), control_(control), expand_(std::move(expand))
    {
    }

    Result drive(std::vector<schedule::Plan> initial)
    {
        // The first plan is taken first.
        stack_.assign(initial.rbegin(), initial.rend());
        std::vector<std::thread> workers;
        const int count = std::max(1, control_.jobs);
        workers.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; i++)
            workers.emplace_back([this] { work(); });
        for (auto &w : workers)
            w.join();
        if (error_)
            std::rethrow_exception(error_);
        if (!stack_.empty() && !ended_)
            cuts_.insert(Cut::MaxSchedules);
        Result result;
        result.schedules = reported_;
        result.cuts.assign(cuts_.begin(), cuts_.end());
        result.complete = result.cuts.empty();
        result.left_out = left_out_;
        return result;
    }

  private:
    bool limit_reached() const { return control_.max_schedules > 0 && handed_ >= control_.max_schedules; }

    void work()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!ended_ && control_.stop != nullptr && control_.stop->requested()) {
                ended_ = true;
                cuts_.insert(Cut::Stopped);
            }
            if (ended_ || limit_reached())
                break;
            if (stack_.empty()) {
                if (in_flight_ == 0)
                    break;
                changed_.wait(lock);
                continue;
            }
            schedule::Plan plan = std::move(stack_.back());
            stack_.pop_back();
            handed_++;
            in_flight_++;
            lock.unlock();
            std::optional<schedule::Run> made;
            std::exception_ptr error;
            try {
                made = run_(plan);
                check(*made);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            in_flight_--;
            changed_.notify_all();
            if (error) {
                if (!error_)
                    error_ = error;
                ended_ = true;
                continue;
            }
            settle(plan, *made);
        }
        changed_.notify_all();
    }

    // Reports a run and pushes what it gives next; under the lock.
    void settle(const schedule::Plan &plan, const schedule::Run &run)
    {
        if (run.outcome.interrupted) {
            // Killed by the stop request: it says nothing of the program.
            ended_ = true;
            cuts_.insert(Cut::Stopped);
            return;
        }
        if (ended_)
            return;
        reported_++;
        if (!visit_(plan, run)) {
            ended_ = true;
            cuts_.insert(Cut::Found);
            return;
        }
        std::vector<schedule::Plan> next;
        expand_(plan, run, next, cuts_, left_out_);
        stack_.insert(stack_.end(), std::make_move_iterator(next.rbegin()),
                      std::make_move_iterator(next.rend()));
    }

    const Runner &run_;
    const Visit &visit_;
    const Control &control_;
    Expand expand_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<schedule::Plan> stack_;
    long handed_ = 0;
    long reported_ = 0;
    int in_flight_ = 0;
    bool ended_ = false;
    std::set<Cut> cuts_;
    long left_out_ = 0;
    std::exception_ptr error_;
};

class Exhaustive : public Strategy
{
  public:
    explicit Exhaustive(int max_preemptions) : bound_(max_preemptions) {}

    std::string describe() const override
    {
        if (bound_ < 0)
            return "exhaustive";
        return "exhaustive, at most " + std::to_string(bound_) +
               (bound_ == 1 ? " preemption" : " preemptions");
    }

    Result search(const Runner &run, const Visit &visit, const Control &control) const override
    {
        const int bound = bound_;
        Engine engine(run, visit, control,
                      [bound](const schedule::Plan &plan, const schedule::Run &r,
                              std::vector<schedule::Plan> &next, std::set<Cut> &cuts, long &left_out) {
                          if (!note_run(r, cuts))
                              return;
                          children(plan, r, bound, next, cuts, left_out);
                      });
        schedule::Plan root;
        root.timing = control.timing;
        root.spurious = control.spurious;
        return engine.drive({root});
    }

  private:
    // For each choice beyond the prefix, each thread that could have gone
    // instead; in order of position, then of the alternatives.
    static void children(const schedule::Plan &plan, const schedule::Run &r, int bound,
                         std::vector<schedule::Plan> &next, std::set<Cut> &cuts, long &left_out)
    {
        const auto &choices = r.choices;
        int preempted = 0;
        for (size_t i = 0; i < choices.size(); i++) {
            const schedule::Choice &c = choices[i];
            if (i >= plan.prefix.size()) {
                for (int alternative : c.among) {
                    if (alternative == c.chosen)
                        continue;
                    if (bound >= 0 && preempted + (c.would_preempt(alternative) ? 1 : 0) > bound) {
                        cuts.insert(Cut::Preemptions);
                        left_out++;
                        continue;
                    }
                    schedule::Plan child;
                    child.timing = plan.timing;
                    child.spurious = plan.spurious;
                    child.prefix.reserve(i + 1);
                    for (size_t k = 0; k < i; k++)
                        child.prefix.push_back(choices[k].step());
                    child.prefix.push_back(c.instead(alternative));
                    next.push_back(std::move(child));
                }
            }
            preempted += c.preempts() ? 1 : 0;
        }
    }

    int bound_;
};

class Pct : public Strategy
{
  public:
    Pct(int depth, int runs, unsigned long long seed) : depth_(depth), runs_(runs), seed_(seed) {}

    std::string describe() const override
    {
        return "PCT, depth " + std::to_string(depth_) + ", " + std::to_string(runs_) + " runs, seed " +
               std::to_string(seed_);
    }

    Result search(const Runner &run, const Visit &visit, const Control &control) const override
    {
        // The first run, with the "first" rule, counts the steps.
        schedule::Plan first;
        first.timing = control.timing;
        first.spurious = control.spurious;
        size_t steps = 0;
        Control one = control;
        one.jobs = 1;
        one.max_schedules = 1;
        Engine learn(run, visit, one,
                     [&steps](const schedule::Plan &, const schedule::Run &r, std::vector<schedule::Plan> &,
                              std::set<Cut> &cuts, long &) {
                         note_run(r, cuts);
                         steps = r.choices.size();
                     });
        Result learned = learn.drive({first});
        learned.cuts.erase(std::remove(learned.cuts.begin(), learned.cuts.end(), Cut::MaxSchedules),
                           learned.cuts.end());
        if (learned.schedules == 0 ||
            std::count(learned.cuts.begin(), learned.cuts.end(), Cut::Stopped) != 0 ||
            std::count(learned.cuts.begin(), learned.cuts.end(), Cut::Found) != 0)
            return learned;
        const size_t used = std::max<size_t>(1, steps);

        std::vector<schedule::Plan> plans;
        for (int k = 0; k < runs_; k++) {
            schedule::Plan p;
            p.timing = control.timing;
            p.spurious = control.spurious;
            p.then = "pct:" + std::to_string(seed_ + static_cast<unsigned long long>(k)) + ":" +
                     std::to_string(depth_) + ":" + std::to_string(used);
            plans.push_back(std::move(p));
        }
        Control rest = control;
        if (rest.max_schedules > 0)
            rest.max_schedules = std::max(0L, rest.max_schedules - 1);
        Result result;
        if (control.max_schedules > 0 && rest.max_schedules == 0) {
            result.cuts.push_back(Cut::MaxSchedules);
        } else {
            Engine engine(run, visit, rest,
                          [](const schedule::Plan &, const schedule::Run &r, std::vector<schedule::Plan> &,
                             std::set<Cut> &cuts, long &) { note_run(r, cuts); });
            result = engine.drive(plans);
        }
        std::set<Cut> cuts(result.cuts.begin(), result.cuts.end());
        cuts.insert(learned.cuts.begin(), learned.cuts.end());
        cuts.insert(Cut::Runs);
        result.cuts.assign(cuts.begin(), cuts.end());
        result.complete = false;
        result.schedules += learned.schedules;
        result.note = "a first run with the first rule met " + std::to_string(steps) +
                      (steps == 1 ? " choice" : " choices") + "; PCT's change points fall among the first " +
                      std::to_string(used);
        return result;
    }

  private:
    int depth_;
    int runs_;
    unsigned long long seed_;
};

class Replay : public Strategy
{
  public:
    explicit Replay(schedule::Schedule schedule) : schedule_(std::move(schedule)) {}

    std::string describe() const override { return "replay of '" + schedule::format(schedule_) + "'"; }

    Result search(const Runner &run, const Visit &visit, const Control &control) const override
    {
        schedule::Plan plan;
        plan.timing = control.timing;
        plan.spurious = control.spurious;
        plan.prefix = schedule_;
        Engine engine(run, visit, control,
                      [](const schedule::Plan &, const schedule::Run &r, std::vector<schedule::Plan> &,
                         std::set<Cut> &cuts, long &) { note_run(r, cuts); });
        Result result = engine.drive({plan});
        result.cuts.push_back(Cut::Replay);
        std::sort(result.cuts.begin(), result.cuts.end());
        result.complete = false;
        return result;
    }

  private:
    schedule::Schedule schedule_;
};

} // namespace

std::unique_ptr<Strategy> exhaustive(int max_preemptions)
{
    return std::make_unique<Exhaustive>(max_preemptions);
}

std::unique_ptr<Strategy> pct(int depth, int runs, unsigned long long seed)
{
    return std::make_unique<Pct>(depth, runs, seed);
}

std::unique_ptr<Strategy> replay(schedule::Schedule schedule)
{
    return std::make_unique<Replay>(std::move(schedule));
}

} // namespace explorer
