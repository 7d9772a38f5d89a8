// Stand-in character devices: a per-machine table of majors and their file
// operations. An open file pins the operations' owner module.
#pragma once

struct module;
struct file;

namespace kern {
struct Machine;
}

struct inode {
    unsigned int i_rdev;  // major << 8 | minor
};

struct file_operations {
    module* owner;
    int (*ioctl)(inode* ino, file* filp, unsigned int cmd, unsigned long arg);
    int (*open)(inode* ino, file* filp);
    int (*release)(inode* ino, file* filp);
};

struct file {
    file_operations* f_op;
    void* private_data;
    // Stand-in bookkeeping.
    inode f_inode;
    kern::Machine* pMachine;
};

constexpr unsigned int MAX_CHRDEV = 255;
constexpr unsigned int MAJOR(unsigned int rdev) { return rdev >> 8; }

// major 0 asks for a free number, which is returned; otherwise 0. A negative
// code when the number is taken or none is free.
int register_chrdev(unsigned int major, const char* name, file_operations* fops);
int unregister_chrdev(unsigned int major, const char* name);
