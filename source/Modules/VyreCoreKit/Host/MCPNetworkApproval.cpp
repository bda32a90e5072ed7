#include "VyreCoreKit/Host/MCPNetworkApproval.hpp"

#include <algorithm>

#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Foundation/Text.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"

namespace vyre {

namespace {

const Logger& networkApprovalLogger() {
    static const Logger instance("MCPNetworkApproval");
    return instance;
}

bool contains(const std::vector<std::string>& hosts, const std::string& key) {
    return std::find(hosts.begin(), hosts.end(), key) != hosts.end();
}

// A value that is missing or not an array of strings reads as no hosts.
std::vector<std::string> readHosts(const PreferenceDomain& defaults) {
    std::optional<JSONValue> value;
    try {
        value = defaults.value(MCPNetworkApproval::approvedHostsKey);
    } catch (const std::exception& error) {
        networkApprovalLogger().warning(std::string("Couldn't read the approved hosts: ") + error.what());
    }
    std::vector<std::string> hosts;
    const JSONArray* elements = value ? value->arrayValue() : nullptr;
    if (!elements) return hosts;
    for (const auto& element : *elements) {
        const std::string* host = element.stringValue();
        if (!host) return {};
        hosts.push_back(*host);
    }
    return hosts;
}

}  // namespace

std::string MCPNetworkApproval::Prompt::title() const { return client + " wants to send a request to " + host; }

std::string MCPNetworkApproval::Prompt::body() const {
    return request + "\n\n" +
           (appliesRules ? "Vyre sends it through its proxy with this Space's rules, and captures the response."
                         : "Vyre sends it through its proxy without this Space's rules, and captures the response.");
}

MCPNetworkApproval::MCPNetworkApproval(PreferenceDomain defaults, SleepClock::Duration approvalTimeout,
                                       Presenter presenter, Prompter prompter, std::shared_ptr<SleepClock> clock)
    : defaults_(std::move(defaults)),
      approvalTimeout_(approvalTimeout),
      presenter_(std::move(presenter)),
      prompter_(std::move(prompter)),
      clock_(std::move(clock)),
      approvedHosts_(readHosts(defaults_)),
      self_(std::make_shared<MCPNetworkApproval*>(this)) {}

void MCPNetworkApproval::reloadApprovedHosts() {
    VYRE_ASSERT_MAIN();
    assignObserved(registrar_, Property::approvedHosts, approvedHosts_, readHosts(defaults_));
}

void MCPNetworkApproval::clearApprovedHosts() {
    VYRE_ASSERT_MAIN();
    assignObservedAlways(registrar_, Property::approvedHosts, approvedHosts_, std::vector<std::string>{});
    writeApprovedHosts();
    if (onChange) onChange();
}

void MCPNetworkApproval::writeApprovedHosts() {
    JSONArray hosts(approvedHosts_.begin(), approvedHosts_.end());
    try {
        defaults_.setValue(approvedHostsKey, JSONValue(std::move(hosts)));
    } catch (const std::exception& error) {
        // The approval still holds for this run.
        networkApprovalLogger().warning(std::string("Couldn't store the approved hosts: ") + error.what());
    }
}

void MCPNetworkApproval::wakeFirstWaiting() {
    if (waiting_.empty()) return;
    auto first = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    first.resume();
}

void MCPNetworkApproval::setPendingPrompt(std::optional<Prompt> prompt) {
    assignObserved(registrar_, Property::pendingPrompt, pendingPrompt_, std::move(prompt));
}

Task<ReplayOutcome::Approval> MCPNetworkApproval::authorize(Prompt prompt) {
    VYRE_ASSERT_MAIN();
    reloadApprovedHosts();
    const std::string key = lowercased(prompt.host);
    if (contains(approvedHosts_, key)) co_return ReplayOutcome::Approval::remembered;

    // One prompt at a time: the others queue in arrival order and, when the
    // answer was "always" for their host, pass without asking again.
    while (isPrompting_) {
        auto enqueue = [this](Resumer<void> resumer) { waiting_.push_back(std::move(resumer)); };
        co_await suspendUntilResumed<void>(std::move(enqueue));
        if (isPrompting_) continue;
        if (contains(approvedHosts_, key)) {
            wakeFirstWaiting();
            co_return ReplayOutcome::Approval::remembered;
        }
    }

    isPrompting_ = true;
    std::optional<Answer> answer;
    try {
        if (prompter_) {
            answer = co_await prompter_(prompt);
        } else {
            answer = co_await show(prompt);
        }
    } catch (...) {
        // A failing prompter must not block the sends queued behind it.
        isPrompting_ = false;
        wakeFirstWaiting();
        throw;
    }
    isPrompting_ = false;
    wakeFirstWaiting();

    if (!answer) {
        throw ControlFailure("Nobody approved sending this request to " + key +
                             " within 60 seconds. Ask the user to watch for Vyre's prompt, then try again.");
    }
    switch (*answer) {
    case Answer::once:
        co_return ReplayOutcome::Approval::once;
    case Answer::always: {
        reloadApprovedHosts();
        if (!contains(approvedHosts_, key)) {
            auto hosts = approvedHosts_;
            hosts.push_back(key);
            assignObservedAlways(registrar_, Property::approvedHosts, approvedHosts_, std::move(hosts));
        }
        writeApprovedHosts();
        if (onChange) onChange();
        co_return ReplayOutcome::Approval::always;
    }
    case Answer::deny:
        break;
    }
    throw ControlFailure("The user denied sending this request to " + key + ".");
}

Task<std::optional<MCPNetworkApproval::Answer>> MCPNetworkApproval::show(Prompt prompt) {
    auto ask = [this, prompt = std::move(prompt)](Resumer<std::optional<Answer>> resumer) {
        pendingAnswer_ = std::move(resumer);
        setPendingPrompt(prompt);
        std::weak_ptr<MCPNetworkApproval*> weak = self_;
        if (presenter_.present) {
            presenter_.present(prompt, [weak](std::optional<Answer> answer) {
                if (auto self = weak.lock()) (*self)->finish(answer);
            });
        }
        auto cancelled = std::make_shared<bool>(false);
        expiryCancelled_ = cancelled;
        const auto deadline = clock_->now() + approvalTimeout_;
        expiry_ = spawnOnMain([weak, clock = clock_, deadline, cancelled]() -> Task<void> {
            try {
                co_await clock->sleep(deadline);
            } catch (const asio::system_error&) {
                // Cancelled: the flag below says so.
            }
            if (*cancelled) co_return;
            if (auto self = weak.lock()) (*self)->finish(std::nullopt);
        });
    };
    auto answer = co_await suspendUntilResumed<std::optional<Answer>>(std::move(ask));
    co_return answer;
}

void MCPNetworkApproval::finish(std::optional<Answer> answer) {
    VYRE_ASSERT_MAIN();
    if (expiryCancelled_) {
        *expiryCancelled_ = true;
        expiryCancelled_.reset();
        expiry_.cancel();
        expiry_ = TaskHandle();
    }
    if (presenter_.dismiss) presenter_.dismiss();
    setPendingPrompt(std::nullopt);
    // A second reply for the same prompt, or one after the time-out, only dismisses.
    if (!pendingAnswer_) return;
    auto pending = std::move(*pendingAnswer_);
    pendingAnswer_.reset();
    pending.resume(answer);
}

}  // namespace vyre
