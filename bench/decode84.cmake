zarn_bench(decode84 DEPS zarn_codec)
