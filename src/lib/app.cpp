#include "lib/app.h"

namespace lib {

bool ManagedState::put(const std::string& name, std::shared_ptr<void> value) {
    std::lock_guard lk(m_mu);
    if (m_values.count(name)) return false;
    m_values.emplace(name, std::move(value));
    m_order.push_back(name);
    return true;
}

std::shared_ptr<void> ManagedState::find(const std::string& name) const {
    std::lock_guard lk(m_mu);
    auto it = m_values.find(name);
    return it == m_values.end() ? nullptr : it->second;
}

std::vector<std::string> ManagedState::names() const {
    std::lock_guard lk(m_mu);
    return m_order;
}

}  // namespace lib
