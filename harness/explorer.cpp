#include "harness/explorer.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

int held_at_once(int jobs, size_t events)
{
    const int most = std::max(1, jobs);
    if (events == 0)
        return 1;
    const size_t fit = held_events / events;
    return static_cast<int>(
        std::clamp<size_t>(fit, static_cast<size_t>(std::min(2, most)), static_cast<size_t>(most)));
}

namespace
{

// The schedule of a run that later plans branch from, kept once: its
// steps from position base on, the steps before base being its parent's.
// A node keeps only the steps that some plan still needs: those before
// the latest position at which a pending plan or a child node branches
// from it, so the tree holds about one run's length for each path being
// searched, not one for each plan.
class Node
{
  public:
    Node(std::shared_ptr<Node> parent, size_t base, schedule::Schedule steps)
        : parent_(std::move(parent)), base_(base), steps_(std::move(steps))
    {
        if (parent_)
            parent_->hold(base_);
    }
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;
    ~Node()
    {
        if (parent_)
            parent_->release(base_);
    }

    // A plan or a child that branches at position at needs the steps before it.
    void hold(size_t at) { users_[at]++; }
    void release(size_t at)
    {
        auto it = users_.find(at);
        if (it != users_.end() && --it->second == 0)
            users_.erase(it);
        trim();
    }

    // The first at steps of the schedule, then step.
    schedule::Schedule prefix(size_t at, const schedule::Step &step) const
    {
        std::vector<std::pair<const Node *, size_t>> parts; // each node and its end
        for (const Node *n = this; n != nullptr; n = n->parent_.get()) {
            parts.emplace_back(n, at);
            at = n->base_;
        }
        schedule::Schedule out;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            out.insert(out.end(), it->first->steps_.begin(),
                       it->first->steps_.begin() + static_cast<long>(it->second - it->first->base_));
        out.push_back(step);
        return out;
    }

  private:
    void trim()
    {
        const size_t keep = users_.empty() ? 0 : users_.rbegin()->first - base_;
        if (keep >= steps_.size())
            return;
        steps_.resize(keep);
        if (steps_.capacity() > 2 * keep + 64)
            steps_.shrink_to_fit();
    }

    std::shared_ptr<Node> parent_;
    size_t base_;
    schedule::Schedule steps_;
    std::map<size_t, int> users_;
};

// A plan still to run: either given whole, or a branch of a node's
// schedule at position at, choosing step there. Holds its node's steps
// before at while it lives.
class Pending
{
  public:
    explicit Pending(schedule::Plan plan) : plan_(std::move(plan)) {}
    Pending(std::shared_ptr<Node> node, size_t at, schedule::Step step, const schedule::Plan &like)
        : node_(std::move(node)), at_(at), step_(step)
    {
        node_->hold(at_);
        plan_.timing = like.timing;
        plan_.spurious = like.spurious;
    }
    Pending(Pending &&other) noexcept
        : plan_(std::move(other.plan_)), node_(std::move(other.node_)), at_(other.at_), step_(other.step_)
    {
    }
    Pending &operator=(Pending &&) = delete;
    Pending(const Pending &) = delete;
    Pending &operator=(const Pending &) = delete;
    ~Pending()
    {
        if (node_)
            node_->release(at_);
    }

    // The plan to run; its prefix is made here from the node's steps.
    schedule::Plan plan() const
    {
        schedule::Plan p = plan_;
        if (node_)
            p.prefix = node_->prefix(at_, step_);
        return p;
    }
    // The node that a run of this plan hangs under, and where it branches.
    const std::shared_ptr<Node> &node() const { return node_; }
    size_t at() const { return at_; }

  private:
    schedule::Plan plan_;
    std::shared_ptr<Node> node_;
    size_t at_ = 0;
    schedule::Step step_;
};

// The plans that one run gives the search next: a branch at position at
// that chooses step there, added in the order in which they are to be
// tried.
class Branches
{
  public:
    Branches(const Pending &from, const schedule::Plan &plan, const schedule::Run &run)
        : from_(from), plan_(plan), run_(run)
    {
    }

    void add(size_t at, const schedule::Step &step)
    {
        if (!node_) {
            const size_t base = from_.node() ? from_.at() : 0;
            schedule::Schedule steps;
            steps.reserve(run_.choices.size() - std::min(base, run_.choices.size()));
            for (size_t k = base; k < run_.choices.size(); k++)
                steps.push_back(run_.choices[k].step());
            node_ = std::make_shared<Node>(from_.node(), base, std::move(steps));
        }
        added_.emplace_back(node_, at, step, plan_);
    }

    std::vector<Pending> &added() { return added_; }

  private:
    const Pending &from_;
    const schedule::Plan &plan_;
    const schedule::Run &run_;
    std::shared_ptr<Node> node_;
    std::vector<Pending> added_;
};

// What a run's choices give the search next: the branches to try, and
// what was left out. Called under the engine's lock.
using Expand = std::function<void(const schedule::Plan &, const schedule::Run &, Branches &, std::set<Cut> &,
                                  long &left_out)>;

// A work stack shared by parallel workers: each takes the plan on top,
// runs it, reports it and pushes what it gives next, until the stack is
// empty and no run is under way, or the search is cut. Once a run has
// been reported and expanded nothing of it is kept but the steps that
// its pending branches need.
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
        for (auto it = initial.rbegin(); it != initial.rend(); ++it)
            stack_.emplace_back(std::move(*it));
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
        stack_.clear();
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
            if (in_flight_ >= held_at_once(control_.jobs, latest_events_)) {
                // As many runs under way as the search may hold.
                changed_.wait(lock);
                continue;
            }
            Pending taken = std::move(stack_.back());
            stack_.pop_back();
            const schedule::Plan plan = taken.plan();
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
            settle(taken, plan, *made);
        }
        changed_.notify_all();
    }

    // Reports a run and pushes what it gives next; under the lock.
    void settle(const Pending &taken, const schedule::Plan &plan, const schedule::Run &run)
    {
        if (!run.events.empty())
            latest_events_ = run.events.size();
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
        Branches next(taken, plan, run);
        expand_(plan, run, next, cuts_, left_out_);
        // Not const: its branches are moved out.
        // cppcheck-suppress constVariable
        auto &added = next.added();
        for (auto it = added.rbegin(); it != added.rend(); ++it)
            stack_.push_back(std::move(*it));
    }

    const Runner &run_;
    const Visit &visit_;
    const Control &control_;
    Expand expand_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Pending> stack_;
    long handed_ = 0;
    long reported_ = 0;
    int in_flight_ = 0;
    size_t latest_events_ = 0; // of the run read last: how long the runs are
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
                      [bound](const schedule::Plan &plan, const schedule::Run &r, Branches &next,
                              std::set<Cut> &cuts, long &left_out) {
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
    // instead, in the order of the alternatives at each position. Without
    // a bound the latest position comes first, so that the tree of pending
    // plans stays about one run long on each path. With one the earliest
    // comes first: a preemption early in a run is the likelier to matter,
    // and a run that has spent the bound adds few plans, so the tree stays
    // about bound + 1 runs long.
    static void children(const schedule::Plan &plan, const schedule::Run &r, int bound, Branches &next,
                         std::set<Cut> &cuts, long &left_out)
    {
        const auto &choices = r.choices;
        std::vector<std::pair<size_t, schedule::Step>> found;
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
                    found.emplace_back(i, c.instead(alternative));
                }
            }
            preempted += c.preempts() ? 1 : 0;
        }
        if (bound < 0)
            std::stable_sort(found.begin(), found.end(),
                             [](const auto &a, const auto &b) { return a.first > b.first; });
        for (const auto &[at, step] : found)
            next.add(at, step);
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
                     [&steps](const schedule::Plan &, const schedule::Run &r, Branches &, std::set<Cut> &cuts,
                              long &) {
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
                          [](const schedule::Plan &, const schedule::Run &r, Branches &, std::set<Cut> &cuts,
                             long &) { note_run(r, cuts); });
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
                      [](const schedule::Plan &, const schedule::Run &r, Branches &, std::set<Cut> &cuts,
                         long &) { note_run(r, cuts); });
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
