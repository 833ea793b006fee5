/*
 * Builds one toggle button per channel of a layout, led by an ALL button, and reports the user's
 * choice through onChannel. selected holds -1 for all channels or a channel index. showSelection
 * maps it onto the buttons by offset one, and that mapping is the only source of their toggle
 * state. A layout of one channel or none hides the strip.
 */
#include "ui/views/ChannelStrip.h"

namespace kvr
{
namespace
{
    constexpr int buttonGap = 2;
} // namespace

ChannelStrip::ChannelStrip() = default;

ChannelStrip::~ChannelStrip() = default;

void ChannelStrip::setLayout (const ChannelLayout& newLayout)
{
    // Equal channel names keep the buttons and the selection, so the same layout can be passed on
    // every update.
    if (newLayout.channelNames == layout.channelNames)
        return;

    layout = newLayout;
    buttons.clear();

    const int channels = layout.channelNames.size();
    if (channels <= 1)
    {
        setVisible (false);
        return;
    }

    // ALL comes first, so button i stands for channel i - 1; showSelection relies on this order.
    addButton ("ALL", -1);
    for (int k = 0; k < channels; ++k)
        addButton (layout.channelNames[k], k);
    // A selection past the new channel count falls back to all channels.
    if (selected >= channels)
        selected = -1;
    showSelection();
    repaint();
    setVisible (true);
    // The new buttons need bounds even when the strip's size is unchanged and no resize arrives.
    resized();
}

void ChannelStrip::setSelected (int channel)
{
    selected = channel >= -1 && channel < layout.channelNames.size() ? channel : -1;
    showSelection();
    repaint();
}

int ChannelStrip::buttonWidth (const juce::String& text)
{
    if (text == "ALL")
        return 44;
    // "L" gives 22 + 12 = 34 px and "LFE" 24 + 12 = 36 px; names of three letters or fewer share
    // the 22 px minimum.
    return juce::jmax (8 * text.length(), 22) + 12;
}

void ChannelStrip::resized()
{
    int x = 0;
    for (auto* button : buttons)
    {
        const int width = buttonWidth (button->getButtonText());
        button->setBounds (x, 0, width, getHeight());
        x += width + buttonGap;
    }
}

void ChannelStrip::paint (juce::Graphics&)
{
}

void ChannelStrip::addButton (const juce::String& name, int channel)
{
    auto* button = buttons.add (new juce::TextButton (name));
    // Clicks do not toggle a button themselves; showSelection sets every button's state from
    // selected.
    button->setClickingTogglesState (false);
    button->getProperties().set ("word", true);
    button->setTooltip (channel >= 0
                            ? "Channel " + name + " of " + layout.name + ": map, lanes and playback follow it"
                            : juce::String ("All channels: the map is their mean, the lanes their envelope, "
                                            "playback a stereo mix of them"));
    button->onClick = [this, channel] { choose (channel); };
    addAndMakeVisible (button);
}

void ChannelStrip::choose (int channel)
{
    // A click on the button already chosen reports nothing.
    if (channel == selected)
        return;
    selected = channel;
    showSelection();
    repaint();
    if (onChannel)
        onChannel (channel);
}

void ChannelStrip::showSelection()
{
    for (int i = 0; i < buttons.size(); ++i)
        buttons[i]->setToggleState (i == selected + 1, juce::dontSendNotification);
}

} // namespace kvr
