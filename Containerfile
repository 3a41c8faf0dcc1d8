# Velquor without a window, in a container (podman or docker):
#
#   podman build -t velquor -f Containerfile .
#   podman run --rm -it -v velquor-data:/home/velquor/velquor/data \
#     -v velquor-user:/home/velquor/.velquor -v /etc/machine-id:/etc/machine-id:ro velquor terms
#   (the same with "key set KEY_ID", "set bet 5", ..., "status")
#   podman run -d --name velquor --restart=unless-stopped -v velquor-data:/home/velquor/velquor/data \
#     -v velquor-user:/home/velquor/.velquor -v /etc/machine-id:/etc/machine-id:ro velquor
#
# Two volumes keep what must outlive the container: the data folder (settings,
# ledger, activity log, equity files, the sealed exchange key) and ~/.velquor
# (the per-user key that seals the exchange key; without it the saved key
# cannot be read). The host's /etc/machine-id gives the program the machine's
# own identity, which the sealing and the maker's service use; without it every
# container reads as the same unknown machine. `podman stop` sends SIGTERM:
# the program stops cleanly within its 45 s for an order in flight, so give it
# time (`podman stop -t 90`).
#
# The build is the README's: scripts/bootstrap, then cmake (the program only,
# without the tests, whose GoogleTest the plain bootstrap does not install;
# configure options such as -DVELQUOR_PROFILE=production go in VELQUOR_CMAKE,
# e.g. --build-arg VELQUOR_CMAKE="-DVELQUOR_PROFILE=production -DVELQUOR_VENDOR_URL=...").

FROM debian:12 AS build
ARG VELQUOR_CMAKE=""
WORKDIR /src
COPY . .
RUN scripts/bootstrap \
 && cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVELQUOR_BUILD_TESTS=OFF ${VELQUOR_CMAKE} \
 && cmake --build build/release --target velquor -j"$(nproc)" \
 && strip build/release/velquor
# The Debian packages that hold the libraries the program links, for the
# image it runs in (read from the built program, so the list cannot go stale).
RUN ldd build/release/velquor \
    | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' \
    | while read -r lib; do \
        for p in "$lib" "/usr${lib#/usr}" "${lib#/usr}"; do dpkg -S "$p" 2>/dev/null && break; done; \
      done \
    | cut -d: -f1 | sort -u > /runtime-packages \
 && test -s /runtime-packages

FROM debian:12
COPY --from=build /runtime-packages /tmp/runtime-packages
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ca-certificates \
      $(cat /tmp/runtime-packages) \
 && rm -rf /var/lib/apt/lists/* /tmp/runtime-packages \
 && useradd --create-home --uid 10001 --shell /usr/sbin/nologin velquor
# The program folder belongs to the program's user: a self-update replaces the
# executable in place (until the container is made again from the image).
COPY --from=build --chown=velquor:velquor /src/build/release/velquor /home/velquor/velquor/velquor
RUN install -d -o velquor -g velquor -m 0700 /home/velquor/velquor/data /home/velquor/.velquor
USER velquor
WORKDIR /home/velquor/velquor
VOLUME ["/home/velquor/velquor/data", "/home/velquor/.velquor"]
STOPSIGNAL SIGTERM
ENTRYPOINT ["/home/velquor/velquor/velquor"]
CMD ["--headless"]
