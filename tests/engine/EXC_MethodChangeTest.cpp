// A port switched to content-based routing and back to MAC forwarding by
// the controller forwards again: no engine handshake is left behind.
#include "../support/lib/EXC_CommandBuilder.h"
#include "EXC_DispatchFixture.h"

namespace {

using disp::DispatchTest;

class MethodChangeTest : public DispatchTest {};

TEST_F(MethodChangeTest, MacAfterContentRoutingForwardsTheSyn) {
    EXC_Port* pport = Port(80, Kcbr);
    Server(pport, 1);
    ASSERT_EQ(pport->bKCBR, 1);
    SetPort(pport, [](u8* r) {
        r[EXC_PSET_F_METHOD] = 1;
        EXC_St16(r, EXC_PSET_METHOD, EXC_PORT_CODE_MAC);
    });
    EXPECT_EQ(pport->sMethod, EXC_METHOD_MAC);
    EXPECT_EQ(pport->bKCBR, 0);

    // The controller reads the method back as MAC.
    EXC_Command get(EXC_COMMAND_GetPort);
    get.U32(0x10, 1).Port(0x14, 80);
    ASSERT_EQ(get.RunDirect(), 0);
    EXPECT_EQ(get.R16(EXC_UCBRecordOffset(EXC_PSET_METHOD)), EXC_PORT_CODE_MAC);

    disp::Out o = Tcp(80, EXC_TCP_SYN, 1000);
    EXPECT_EQ(o.rc, EXC_PROCESS_PKT);
    ASSERT_EQ(o.h.iNumOperations, 1);
    EXPECT_EQ(o.h.sprc[0].iMod, EXC_MOD_NONE);
    EXPECT_EQ(o.h.sprc[0].iDst, EXC_DST_FORWARD_LAN);
    EXPECT_NE(o.ps, nullptr);
}

}  // namespace
