/*
 * Works out from timestamps alone whether to wait, ping or give up, with pingSentAt_ marking that
 * an answer is due.
 */
#include "mqtt/keepalive.hpp"

#include <algorithm>

namespace korvane::mqtt {

KeepAlive::KeepAlive(std::chrono::milliseconds interval, std::chrono::milliseconds check,
                     std::chrono::milliseconds pingTimeout)
    : interval_(interval), check_(check), pingTimeout_(pingTimeout) {}

void KeepAlive::restart(Clock::time_point now) {
    lastSent_ = lastReceived_ = now;
    pingSentAt_.reset();
}

KeepAlive::Clock::time_point KeepAlive::nextCheck(Clock::time_point now) const {
    auto wake = now + check_;
    if (pingSentAt_) wake = std::min(wake, *pingSentAt_ + pingTimeout_);
    return wake;
}

KeepAlive::Step KeepAlive::check(Clock::time_point now) {
    // Idle times are ignored while a ping is out, so no second one is sent; other incoming traffic
    // does not clear it.
    if (pingSentAt_) return now - *pingSentAt_ >= pingTimeout_ ? Step::GiveUp : Step::Wait;
    if (now - lastSent_ >= interval_ || now - lastReceived_ >= interval_) {
        pingSentAt_ = now;
        return Step::Ping;
    }
    return Step::Wait;
}

}  // namespace korvane::mqtt
