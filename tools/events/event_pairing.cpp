// Pairing by queue text in arrival order. The feed's queue_text is valid
// UTF-8 (each bad byte of the queue's text made U+FFFD), so a queue text is
// compared in that form.
#include "event_pairing.h"

#include <glib.h>

void event_pairing::keep(const nlohmann::json& record, long long arrived_ms) {
    const std::string& type = record["type"].get_ref<const std::string&>();
    if (type != "event" && type != "comm_error") return;
    auto text = record.find("queue_text");
    if (text == record.end() || !text->is_string()) return;
    if (kept_.size() >= PAIRING_LIMIT) {
        kept_.pop_front();
        ++let_go_;
    }
    kept_.push_back({text->get<std::string>(), record, arrived_ms});
}

std::optional<nlohmann::json> event_pairing::pair(std::string_view queue_text) {
    std::string valid;
    if (g_utf8_validate(queue_text.data(), static_cast<gssize>(queue_text.size()), nullptr)) {
        valid = queue_text;
    } else {
        gchar* made = g_utf8_make_valid(queue_text.data(), static_cast<gssize>(queue_text.size()));
        valid = made;
        g_free(made);
    }
    for (size_t i = 0; i < kept_.size(); ++i) {
        if (kept_[i].queue_text != valid) continue;
        nlohmann::json record = std::move(kept_[i].record);
        let_go_ += i;
        kept_.erase(kept_.begin(), kept_.begin() + static_cast<long>(i) + 1);
        return record;
    }
    return std::nullopt;
}

bool event_pairing::awaiting(long long since_ms) const {
    return !kept_.empty() && kept_.back().arrived_ms >= since_ms;
}
