#pragma once
// The Measurement card (averaging, coherence gate, accumulate, find on start, save stops, the
// delay) and the Remote card (the web remote's page address as text and QR code) of the Config
// tab. Engine settings change through the link's setting writers: nothing while the link is
// down, and the card shows the engine's last values. Interface thread only.
#include <optional>
#include <string>
#include <vector>

#include "dravik/dravik.hpp"
#include "project/snapshot.hpp"
#include "ui/link/engine_link.hpp"

namespace kv::ui::panels {

struct MeasurementCardProps {
    link::SettingsStore engine;
    dravik::Signal<project::Snapshot> snapshot;
    static constexpr auto fields() {
        return dravik::fields(&MeasurementCardProps::engine, &MeasurementCardProps::snapshot);
    }
};

dravik::Node measurement_card(const MeasurementCardProps& props);

struct RemoteCardProps {
    // Kept by the remote status refresh; empty while the web remote does not answer.
    dravik::Signal<std::vector<std::string>> addresses;
    // The address the user chose in this card.
    dravik::Signal<std::string> choice;
    // The chosen address while the list holds it, else the first; and its QR code as SVG.
    dravik::Memo<std::optional<std::string>> address;
    dravik::Memo<std::optional<std::string>> qr;
    static constexpr auto fields() {
        using P = RemoteCardProps;
        return dravik::fields(&P::addresses, &P::choice, &P::address, &P::qr);
    }
};

// A placeholder while there is no address or no QR code for it.
dravik::Node remote_card(const RemoteCardProps& props);

// An SVG document as an image address the page shows without reading it as markup.
std::string svg_image_address(std::string_view svg);

}  // namespace kv::ui::panels
