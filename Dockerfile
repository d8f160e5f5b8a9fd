# qel-bff-api on Debian 12: a build stage with the whole tool chain, then
# images from scratch that hold one program, its shared libraries and (for
# the service) the sample configuration, running as user 10001.
#
#   scripts/image.sh                      # podman: base image, both builds, smoke test
#   podman build --pull=never -t qel-bff-api .
#   podman build --pull=never --target dev-backend -t qel-cascading-dev .
#   podman run -p 8888:8888 -p 6060:6060 qel-bff-api -f /app/etc/my.yaml
#
# The sample configuration is /app/etc/qelbffapiservice.yaml; mount your own
# directory over /app/etc to point cascading-grpc.target at the backend.

FROM debian:12 AS build
WORKDIR /src
# Its own layer: a change of sources alone builds on the installed packages.
COPY scripts/install-deps.sh scripts/install-deps.sh
RUN ./scripts/install-deps.sh && rm -rf /var/lib/apt/lists/*
COPY . .
# Only the two programs the images carry; the compiler cache survives
# between builds, so a change of sources recompiles what it touches.
RUN --mount=type=cache,target=/ccache,id=qel-bff-api-ccache \
    export CCACHE_DIR=/ccache CCACHE_BASEDIR=/src CCACHE_NOHASHDIR=1 \
 && cmake -S . -B /build -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF >/dev/null \
 && cmake --build /build -j"$(nproc)" --target qel-bff-api qel-cascading-dev \
 && { ccache --show-stats | grep -E '^ *(Hits|Misses):' || true; }
RUN scripts/image-rootfs.sh /out/service /build/cmd/qel-bff-api/qel-bff-api \
 && scripts/image-rootfs.sh /out/dev-backend /build/tools/cascading-dev/qel-cascading-dev \
 && mkdir -p /out/writable/logs /out/writable/uploads

# The dev backend, for trying the service out (scripts/image.sh runs it in the
# service's pod): it serves on loopback only.
FROM scratch AS dev-backend
COPY --from=build /out/dev-backend/ /
WORKDIR /app
USER 10001:10001
ENTRYPOINT ["/app/qel-cascading-dev"]
CMD ["--listen", "127.0.0.1:50051"]

# The service (the default target).
FROM scratch
COPY --from=build /out/service/ /
COPY etc/qelbffapiservice.yaml /app/etc/qelbffapiservice.yaml
# Written at run time, relative to the working directory: file logs (Log.Mode
# file or volume, Path "logs") and the upload probe's files. Under a
# read-only root these are volumes; TMPDIR (/tmp) takes large upload bodies.
COPY --from=build --chown=10001:10001 /out/writable/ /app/
WORKDIR /app
USER 10001:10001
# Service; diagnostics (health, metrics, profiles), not for the public.
EXPOSE 8888 6060
# SIGTERM drains: health 503 for DevServer.DrainDelay, then running requests finish.
STOPSIGNAL SIGTERM
ENTRYPOINT ["/app/qel-bff-api"]
CMD ["-f", "/app/etc/qelbffapiservice.yaml"]
