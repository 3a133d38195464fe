"""A usbmuxd daemon with simulated iPhones behind it, for tests of the device link."""
