// The throwaway sshd of the tunnel tests, built into this test program too.
#include "../ssh/sshd.cpp"
