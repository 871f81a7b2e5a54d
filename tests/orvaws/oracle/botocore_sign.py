#!/usr/bin/python3
"""Signs one request with botocore's SigV4 signer and prints the signing headers as JSON.

Input (stdin, JSON): method, url, headers, region, service, access_key, secret_key, token, epoch.
"""
import datetime
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def main():
    job = json.load(sys.stdin)
    when = datetime.datetime.fromtimestamp(job["epoch"], tz=datetime.timezone.utc).replace(tzinfo=None)
    # Freeze botocore's clock; releases differ in how they read it.
    class FrozenDatetime(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return when

        @classmethod
        def now(cls, tz=None):
            return when if tz is None else when.replace(tzinfo=tz)

    utc = datetime.timezone

    class FrozenModule:
        datetime = FrozenDatetime
        timezone = utc

    botocore.auth.datetime = FrozenModule
    if hasattr(botocore.auth, "get_current_datetime"):
        botocore.auth.get_current_datetime = lambda *a, **k: when
    creds = Credentials(job["access_key"], job["secret_key"], job.get("token") or None)
    request = AWSRequest(method=job["method"], url=job["url"], headers=dict(job["headers"]), data=b"")
    botocore.auth.SigV4Auth(creds, job["service"], job["region"]).add_auth(request)
    out = {k: request.headers[k] for k in ("Authorization", "X-Amz-Date", "X-Amz-Security-Token")
           if k in request.headers}
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
