#!/usr/bin/env python3
"""Loopback TCP relay that holds every chunk for half a round trip in each direction, so each
request/answer exchange through it costs RTT_MS more, as on a real link. Bandwidth is left
alone: only the delay of a network is imitated.

    latency_proxy.py LISTEN_PORT HOST:PORT RTT_MS

Port 0 takes a free port. Prints "Proxy on 127.0.0.1:PORT" once it accepts connections and runs
until it is killed.
"""
import asyncio
import sys
import time


async def relay(src, dst, hold):
    """Copies src to dst; each chunk leaves `hold` seconds after it came, in arrival order."""
    pending = asyncio.Queue()

    async def sender():
        while True:
            due, chunk = await pending.get()
            if chunk is None:
                break
            delay = due - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            dst.write(chunk)
            await dst.drain()
        try:
            dst.write_eof()
        except (OSError, RuntimeError):
            pass

    task = asyncio.create_task(sender())
    try:
        while chunk := await src.read(65536):
            pending.put_nowait((time.monotonic() + hold, chunk))
    except OSError:
        pass
    pending.put_nowait((0.0, None))
    try:
        await task
    except OSError:
        pass


async def serve(listen_port, host, port, rtt_ms):
    hold = rtt_ms / 2000.0

    async def connection(client_in, client_out):
        try:
            server_in, server_out = await asyncio.open_connection(host, port)
        except OSError:
            client_out.close()
            return
        await asyncio.gather(relay(client_in, server_out, hold), relay(server_in, client_out, hold))
        client_out.close()
        server_out.close()

    listener = await asyncio.start_server(connection, "127.0.0.1", listen_port)
    print(f"Proxy on 127.0.0.1:{listener.sockets[0].getsockname()[1]}", flush=True)
    async with listener:
        await listener.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: latency_proxy.py LISTEN_PORT HOST:PORT RTT_MS")
    target_host, target_port = sys.argv[2].rsplit(":", 1)
    asyncio.run(serve(int(sys.argv[1]), target_host, int(target_port), float(sys.argv[3])))
