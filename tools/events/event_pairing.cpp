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
    auto number = [](const nlohmann::json& record, const char* name) {
        auto found = record.find(name);
        return found != record.end() && found->is_number_integer() ? found->get<long long>() : 0LL;
    };
    for (size_t i = 0; i < kept_.size(); ++i) {
        if (kept_[i].queue_text != valid) continue;
        long long pid = number(kept_[i].record, "pid");
        long long counter = number(kept_[i].record, "counter");
        if (next_counter_ > 0 && pid == pid_ && counter > next_counter_) break;  // a later event's
        pid_ = pid;
        next_counter_ = counter > 0 ? counter + 1 : 0;
        nlohmann::json record = std::move(kept_[i].record);
        let_go_ += i;
        kept_.erase(kept_.begin(), kept_.begin() + static_cast<long>(i) + 1);
        return record;
    }
    // This queue record took a counter of its own.
    if (next_counter_ > 0) ++next_counter_;
    return std::nullopt;
}

bool event_pairing::awaiting(long long since_ms) const {
    return !kept_.empty() && kept_.back().arrived_ms >= since_ms;
}
