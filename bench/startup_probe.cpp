// The program whose start the start-up benchmark times: it asks the
// runtime for its process id and ends. Built twice, alike but for the link:
// with libphonebase and libkivrt, and with libkivrt alone.
#include "kivMessage.h"

int main() { return kivGetCurrentProcessID() > 0 ? 0 : 1; }
