// The main loop's codes 6 and 7 set the DJ and capture gains from their options.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "audio/dsp/dsp_gain.h"
#include "audio/dsp/dsp_registry.h"
#include "config/config.h"
#include "control/wavehub_service.h"

namespace {

dsp_gain &gainOf(dspRegistry::chain &c) { return *dynamic_cast<dsp_gain *>(c.front()); }

TEST(LiveGains, CodesSixAndSevenApplyTheOptions) {
    dspRegistry r;
    r.createDsps();
    gDspRegistry = &r;
    const std::map<std::string, std::string> o{{"djreplaygain", "3"}, {"capturereplaygain", "-4.5"}};
    gConfig.setOptions(o.begin(), o.end());
    EXPECT_FALSE(gainOf(r.djChain()).isActive()); // nothing until the codes are handled
    handleMsg(serviceMessageCode::djReplayGainAdjust());
    EXPECT_TRUE(gainOf(r.djChain()).isActive());
    EXPECT_DOUBLE_EQ(gainOf(r.djChain()).gain(), 3);
    EXPECT_FALSE(gainOf(r.captureChain()).isActive());
    handleMsg(serviceMessageCode::captureReplayGainAdjust());
    EXPECT_DOUBLE_EQ(gainOf(r.captureChain()).gain(), -4.5);
    const std::map<std::string, std::string> off{{"djreplaygain", "0"}};
    gConfig.setOptions(off.begin(), off.end());
    handleMsg(serviceMessageCode::djReplayGainAdjust());
    EXPECT_FALSE(gainOf(r.djChain()).isActive());
    gDspRegistry = nullptr;
    gConfig.resetOptions();
    handleMsg(serviceMessageCode::djReplayGainAdjust()); // no registry outside a run: nothing
}

} // namespace
