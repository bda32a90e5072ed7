#pragma once

// The gate in front of every network send an AI client starts (send_request,
// replay_transaction): a host the user approved for good passes at once;
// otherwise the user is asked, one prompt at a time, through a Presenter (the
// desktop notification in the core), and a prompt that nobody answers within
// the approval time-out counts as refused. Hosts approved with "always" are
// kept in "mcp.approvedHosts" of the shared preferences, lower case, so the
// app and later runs see them. Nothing ever approves by itself.
//
// Main thread only. Created once by the core host and kept until exit.
//
//     auto approval = co_await gate.authorize({"Claude Code", "api.example.com", "GET https://api.example.com/v1", true});

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/Observation.hpp"
#include "Platform/Preferences/PreferenceDomain.hpp"
#include "VyreFoundation/Support/SleepClock.hpp"
#include "VyreMCPServer/Control/ReplayValues.hpp"

namespace vyre {

class MCPNetworkApproval {
public:
    struct Prompt {
        std::string client;   // the AI client's display name, "AI client" without one
        std::string host;     // as written in the request's URL
        std::string request;  // method, a blank, the URL without its query
        bool appliesRules = true;

        // "<client> wants to send a request to <host>"
        std::string title() const;
        // The request line, a blank line, and whether the Space's rules apply.
        std::string body() const;
        friend bool operator==(const Prompt&, const Prompt&) = default;
    };

    // No answer at all (time-out, a presenter that gives up) is an absent Answer.
    enum class Answer { once, always, deny };
    using Reply = std::function<void(std::optional<Answer>)>;

    // Shows and withdraws prompts; both run on the main thread. `present`
    // calls the reply (possibly later, at most usefully once) with the user's
    // answer; `dismiss` withdraws what `present` showed.
    struct Presenter {
        std::function<void(const Prompt&, Reply)> present;
        std::function<void()> dismiss;
    };
    // Asks in place of the presenter and the time-out (front ends with a
    // dialogue of their own); the core passes none.
    using Prompter = std::function<Task<std::optional<Answer>>(Prompt)>;

    enum class Property { approvedHosts, pendingPrompt };
    static constexpr std::string_view approvedHostsKey = "mcp.approvedHosts";

    // Reads the approved hosts from `defaults` once. A presenter without
    // closures shows nothing, so every prompt ends at the time-out.
    MCPNetworkApproval(PreferenceDomain defaults, SleepClock::Duration approvalTimeout, Presenter presenter = {},
                       Prompter prompter = {}, std::shared_ptr<SleepClock> clock = SleepClock::continuous());
    MCPNetworkApproval(const MCPNetworkApproval&) = delete;
    MCPNetworkApproval& operator=(const MCPNetworkApproval&) = delete;

    [[nodiscard]] ObservationToken observe(Property property, ObservationRegistrar::Callback callback) const {
        return registrar_.observe(static_cast<ObservationRegistrar::Property>(property), std::move(callback));
    }

    // Approved or refused: returns `remembered`, `once` or `always`; throws
    // ControlFailure when the user denied or nobody answered. The caller
    // sends only when it returns.
    Task<ReplayOutcome::Approval> authorize(Prompt prompt);

    // Re-reads the preference (another process may have changed it).
    void reloadApprovedHosts();
    // Forgets every approval, writes the empty list and calls `onChange`.
    void clearApprovedHosts();

    const std::vector<std::string>& approvedHosts() const { return approvedHosts_; }
    const std::optional<Prompt>& pendingPrompt() const { return pendingPrompt_; }
    // Called after the approved hosts were written (the core posts the MCP
    // settings notification so other processes re-read them).
    std::function<void()> onChange;

private:
    Task<std::optional<Answer>> show(Prompt prompt);
    void finish(std::optional<Answer> answer);
    void writeApprovedHosts();
    void wakeFirstWaiting();
    void setPendingPrompt(std::optional<Prompt> prompt);

    PreferenceDomain defaults_;
    SleepClock::Duration approvalTimeout_;
    Presenter presenter_;
    Prompter prompter_;
    std::shared_ptr<SleepClock> clock_;

    std::vector<std::string> approvedHosts_;
    std::optional<Prompt> pendingPrompt_;
    std::optional<Resumer<std::optional<Answer>>> pendingAnswer_;
    TaskHandle expiry_;
    std::shared_ptr<bool> expiryCancelled_;
    bool isPrompting_ = false;
    std::vector<Resumer<void>> waiting_;  // first in, first out

    mutable ObservationRegistrar registrar_;
    // The reply closures and the expiry task find out through this whether
    // the gate still exists.
    std::shared_ptr<MCPNetworkApproval*> self_;
};

}  // namespace vyre
