# qel-bff-api on Debian 12: a build stage with the whole tool chain, then a
# slim run stage with only the shared libraries, running as a non-root user.
#
#   docker build -t qel-bff-api .
#   docker run -p 8888:8888 -p 6060:6060 qel-bff-api
#
# The sample configuration is /app/etc/qelbffapiservice.yaml; mount your own
# over /app/etc (or pass -f) to point cascading-grpc.target at the backend.

FROM debian:12 AS build
WORKDIR /src
COPY scripts/install-deps.sh scripts/install-deps.sh
RUN ./scripts/install-deps.sh && rm -rf /var/lib/apt/lists/*
COPY . .
RUN cmake -S . -B /build -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF \
 && cmake --build /build -j"$(nproc)" --target qel-bff-api

FROM debian:12-slim
RUN apt-get update -q \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      libgrpc++1.51 libprotobuf32 libyaml-cpp0.7 libicu72 libfmt9 libssl3 zlib1g \
      libboost-json1.81.0 libboost-url1.81.0 libboost-context1.81.0 libboost-system1.81.0 \
      libboost-container1.81.0 libgoogle-perftools4 ca-certificates \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --system --uid 10001 --home-dir /app --shell /usr/sbin/nologin qel
WORKDIR /app
COPY --from=build /build/cmd/qel-bff-api/qel-bff-api /app/qel-bff-api
COPY etc/qelbffapiservice.yaml /app/etc/qelbffapiservice.yaml
# Written at run time: file logs (Log.Mode file or volume, Path "logs") and
# the upload probe's files.
RUN mkdir -p /app/logs /app/uploads && chown qel:qel /app/logs /app/uploads
USER 10001:10001
# Service; diagnostics (health, metrics, profiles), not for the public.
EXPOSE 8888 6060
ENTRYPOINT ["/app/qel-bff-api"]
CMD ["-f", "/app/etc/qelbffapiservice.yaml"]
