# The transaction load tests measure how protocol work keeps its time and how
# threads follow the work under a load they make themselves; other tests
# running beside them on a small machine would add theirs to it.
foreach(t TransactionLoad.RetransmissionsAndTheAckOfABusyKeepTheirTimeWhileSixtyHandlersBlock
          TransactionLoad.ThreadsFollowTheHandlersInFlightAndGoBackWithinATimerDOfTheLast)
  set_tests_properties(${t} PROPERTIES RUN_SERIAL TRUE)
endforeach()
