// The configuration record fixed at build time.
