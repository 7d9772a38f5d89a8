#include "EXC_Linux.h"

#include "../../engine/EXC_ExecutorBuild.h"
#include "../../engine/EXC_Housekeeping.h"
#include "../../include/EXC_ExecutorState.h"
#include "../../include/EXC_Version.h"
#include "../kernel/byteorder.h"
#include "../kernel/console.h"
#include "../kernel/if_ether.h"
#include "../kernel/module.h"
#include "EXC_BindingState.h"
#include "EXC_ControlDevice.h"
#include "EXC_ModuleState.h"

namespace {

void* const kArpShared = reinterpret_cast<void*>(1);

void prv_StartTick() {
    timer_list& t = vx_linux_timer;
    init_timer(&t);
    t.data = 0;
    t.expires = jiffies + EXC_TICK_JIFFIES;
    t.function = &linux_slow_timeout;
    EXC_BindingSlot().bStopping.store(false, std::memory_order_relaxed);
    add_timer(&t);
}

void prv_StopTick() {
    EXC_BindingSlot().bStopping.store(true, std::memory_order_relaxed);
    // A tick that read the flag just before it was set re-arms while the
    // first removal waits for it; the second removal takes that one, and
    // any tick after it reads the flag set.
    (void)del_timer_sync(&vx_linux_timer);
    (void)del_timer_sync(&vx_linux_timer);
}

// Puts the module's record in front of the kernel's handler of its type and
// cuts the kernel's record off, in one edit of the chain: no frame finds
// the module's record before the pointer to the kernel's is stored, and none
// reaches the kernel's twice. Records between the two stay in the chain.
bool prv_StandInFront(packet_type& pt, unsigned short usType, int (*func)(sk_buff*, net_device*, packet_type*),
                      void* pvData, packet_type*& rpptKernel) {
    pt = packet_type{kern::Htons(usType), nullptr, func, pvData, nullptr};
    return dev_add_pack_detach(&pt, kern::Htons(usType), &rpptKernel) >= 0;
}

// The reverse edit, then a wait for handler calls in progress.
void prv_StepAside(packet_type& pt, packet_type*& rpptKernel) {
    dev_remove_pack_reattach(&pt, rpptKernel);
    rpptKernel = nullptr;
}

}  // namespace

int init_module() {
    kern::Machine& m = kern::CurrentOrDie("init_module");
    // The module's storage is zero at every load, as static storage is.
    EXC_ModuleStateCreate(m);
    init_MUTEX(&EXC_BindingSlot().semCommand);
    printk("Ostrel load balancer version %s starting\n", szVXVersion);

    ostvx_fops = file_operations{THIS_MODULE, &ostvx_ioctl, nullptr, nullptr};
    const int iMajor = register_chrdev(0, EXC_DEVICE_NAME, &ostvx_fops);
    if (iMajor < 0) {
        EXC_ModuleStateDestroy(m);
        return iMajor;
    }
    iOstvxMajor = iMajor;
    EXC_ModulePointGlobals();
    // The build reports -16 or -17; the loader hears of no memory alone.
    if (EXC_EInit(peTheVXExecutor) != 0) {
        (void)unregister_chrdev(static_cast<unsigned int>(iOstvxMajor), EXC_DEVICE_NAME);
        EXC_ModuleStateDestroy(m);
        return EXC_LOAD_NO_EXECUTOR;
    }
    prv_StartTick();
    EXC_OSInstallDeviceLookup();

    // Without private data the kernel runs the IPv4 handler for one packet
    // at a time, on a buffer of its own.
    if (!prv_StandInFront(vxip_packet_type, ETH_P_IP, &EXC_ip_input, nullptr, EXC_BindingSlot().psysip_packet_type)) {
        // No kernel IPv4 handler to hand packets to: undo the load.
        prv_StepAside(vxip_packet_type, EXC_BindingSlot().psysip_packet_type);
        prv_StopTick();
        EXC_EDelete(peTheVXExecutor);
        (void)unregister_chrdev(static_cast<unsigned int>(iOstvxMajor), EXC_DEVICE_NAME);
        EXC_ModuleStateDestroy(m);
        return EXC_LOAD_NO_KERNEL_IP;
    }
    // The ARP handler runs anywhere at once on shared buffers, which it only
    // reads. Without a kernel ARP handler the pointer stays null and
    // unanswered frames are freed.
    (void)prv_StandInFront(arp_packet_type, ETH_P_ARP, &EXC_arphandler, kArpShared,
                           EXC_BindingSlot().psysarp_packet_type);

    local_ip_out_ops =
        nf_hook_ops{{nullptr, nullptr}, &local_ip_out_hook, PF_INET, NF_IP_LOCAL_OUT, EXC_LOCAL_OUT_PRIORITY};
    // The module runs without the hook when it cannot be had.
    EXC_BindingSlot().bHookRegistered = nf_register_hook(&local_ip_out_ops) == 0;
    return 0;
}

void cleanup_module() {
    kern::Machine& m = kern::CurrentOrDie("cleanup_module");
    printk("Ostrel load balancer version %s stopping\n", szVXVersion);
    if (EXC_BindingSlot().bHookRegistered) {
        nf_unregister_hook(&local_ip_out_ops);
        EXC_BindingSlot().bHookRegistered = false;
    }
    prv_StepAside(vxip_packet_type, EXC_BindingSlot().psysip_packet_type);
    prv_StopTick();
    EXC_EDelete(peTheVXExecutor);
    (void)unregister_chrdev(static_cast<unsigned int>(iOstvxMajor), EXC_DEVICE_NAME);
    // The ARP handler answers from the return-address table and the HA
    // states until here; they outlive the executor's teardown.
    prv_StepAside(arp_packet_type, EXC_BindingSlot().psysarp_packet_type);
    EXC_ModuleStateDestroy(m);
}

void linux_slow_timeout(unsigned long /*data*/) {
    EXC_slow_timeout();
    if (EXC_BindingSlot().bStopping.load(std::memory_order_relaxed)) return;
    vx_linux_timer.expires = jiffies + EXC_TICK_JIFFIES;
    add_timer(&vx_linux_timer);
}
