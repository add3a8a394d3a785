zarn_bench(voice_mix DEPS zarn_voice zarn_platform_fake)
