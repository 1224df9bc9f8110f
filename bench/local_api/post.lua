-- POST /v1/model-credential with the harness's headers; a cache hit on every request.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("KS_TOKEN")
wrk.body = '{"session":"' .. os.getenv("KS_SESSION") .. '","folder":"' .. os.getenv("KS_FOLDER") .. '"}'
